#include <iostream>
#include <string>
#include <vector>

#include "tools/features/feature_tool.h"

int main(int argc, char** argv) {
    return features_tool::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
