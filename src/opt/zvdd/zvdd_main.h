// The front end of zvdd as one function, so that the program and test
// executables with extra drivers run the same identity, operands, run and
// exit status.
#pragma once

struct dd_opt;

// Fills the identity, starts the platform and the logger, parses the
// operands, runs the job and returns the exit status.  May end the process
// itself (usage, -v, refused operands).
int zvdd_main(int argc, char **argv);

// Applies the key=value operands argv[1..argc-1] to opt, each when it is
// met.  A refused operand ends the process with status 1 (the usage, or the
// crit line of a word that is not in its list).  The strings are parsed in
// place: they may be changed.
void zvdd_parse_operands(dd_opt *opt, int argc, char **argv);
