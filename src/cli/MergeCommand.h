// quorvane merge: the merge window's job from a command line.
#pragma once

#include <string>
#include <vector>

namespace qv::cli {

int RunMerge(const std::vector<std::string>& args);

struct TMergeArguments;
// Several pairs: each merged as a task of its own, --jobs at a time.
int RunMergeBatch(TMergeArguments& arguments);

}  // namespace qv::cli
