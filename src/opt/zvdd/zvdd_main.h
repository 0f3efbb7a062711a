// The front end of zvdd as one function, so that the program and test
// executables with extra drivers run the same identity, operands, run and
// exit status.
#pragma once

// Fills the identity, starts the platform and the logger, parses the
// operands, runs the job and returns the exit status.  May end the process
// itself (usage, -v, refused operands).
int zvdd_main(int argc, char **argv);
