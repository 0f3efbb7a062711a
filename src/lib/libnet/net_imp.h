// Shared internals of the network layer.
#pragma once

struct net_abort;

// The abort record asks to stop: its stop flag, or its check callback
// (given the caller's time budget) answering non-zero.  False for NULL.
bool net_abort_requested(const net_abort *a, int timeout_ms);
