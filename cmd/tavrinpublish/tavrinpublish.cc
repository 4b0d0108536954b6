// The tavrinpublish program.
#include "cmd/tavrinpublish/main.h"

// Hands the arguments, without the program name, to tp::cli::Main.
int main(int argc, char** argv) { return tp::cli::Main(std::vector<std::string>(argv + 1, argv + argc)); }
