// A fault-injecting block driver for end-to-end and unit tests of damaged
// media: "dev://fault_disk?file=<backing file>&<faults>".  It opens its
// backing file through the file driver and forwards every slot to it, so
// its data, size and sector size are the file's; the faults below are laid
// over it by byte range.  Query keys it does not know are ignored.
//
//   id=NAME        key of the open counter (default "fault"); opens are
//                  numbered 1, 2, ... per process and per id
//   trace=PATH     appends "open ID N ok|fail", "read ID N OFF LEN RET" and
//                  "write ID N OFF LEN RET" lines (N: the open's number)
//   rerr=OFF:LEN:CODE[:OPENS], rerr2=...
//                  a read touching [OFF, OFF+LEN) fails with CODE (e.g.
//                  -250, -252, -254, -258); OPENS > 0: only on the first
//                  OPENS opens of the id
//   short=OFF[:ONCE[:OPENS]]
//                  a read that starts before OFF and runs past it stops at
//                  OFF; ONCE=1: only the first such read of the process
//   end=OFF        the data ends at OFF although the size says more
//   werr=OFF:LEN:CODE[:OPENS]
//                  a write touching the range fails with CODE
//   wshort=OFF     a write that starts before OFF and runs past it stops
//                  at OFF
//   wdelay=OFF:MS  a write touching OFF first waits MS milliseconds, which
//                  signals do not shorten (a device busy with the request);
//                  traced as "wdelay ID N OFF LEN" when the wait begins
//   hold=OFF       the first read that runs past OFF appends "hold ID N OFF"
//                  to the trace and then waits (a test ends the process
//                  there, e.g. with SIGKILL; after 120 s the read fails)
//   fail_open=N[,M...]
//                  the listed opens of the id fail with -252 "Device i/o:
//                  Not ready." (never "File not found.", which ends a run)
#pragma once

#include <cstdint>

#define FAULT_BDRV_TYPE 92u

struct bd_drv;

// The descriptor (probe takes only the host "fault_disk").
bd_drv *fault_bdrv_desc();
// bd_init, then the descriptor once per process.
void fault_bdrv_register();
// Opens of an id so far in this process.
int fault_bdrv_opens(const char *id);
