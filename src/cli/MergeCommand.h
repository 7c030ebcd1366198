// quorvane merge: the merge window's job from a command line.
#pragma once

#include <string>
#include <vector>

namespace qv::cli {

int RunMerge(const std::vector<std::string>& args);

}  // namespace qv::cli
