/*
 * Passes the arguments after the program name to features_tool::Run and exits with the status it
 * returns.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/cli/standard_streams.h"
#include "tools/features/feature_tool.h"

int main(int argc, char** argv) {
    cli::GuardStandardStreams("yv-features");
    return features_tool::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
