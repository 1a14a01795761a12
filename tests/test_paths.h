#pragma once
// Where the checkout and the build folder are. They come from one small
// object of their own, so that moving the checkout rebuilds only that object
// and every other test object stays reusable from the compiler cache.

#include <string>

namespace test_paths {

const std::string& SourceDir();
const std::string& BinaryDir();

// A program or plug-in the build made in its tests folder, by file name. The
// text stays valid for the life of the process.
const char* Built(const char* name);

}  // namespace test_paths
