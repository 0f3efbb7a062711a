// Platform start.
#pragma once

// Brings the platform library up once per process; 0.
int pl_init();
