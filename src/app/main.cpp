// spotquote: prints the current Bitcoin spot price in US dollars, rounded to a
// whole dollar. Arguments are ignored and standard input is never read.

#include "app/process_frame.h"
#include "app/run_sequence.h"

int main() { return sq::app::run_process(sq::app::run_sequence); }
