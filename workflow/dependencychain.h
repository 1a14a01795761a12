#pragma once
// Dependency chains: ordered pairs "id depends on dependency id" between
// workflow runs, walked towards dependencies or towards dependants. The
// workflow manager uses them to install or update what a workflow needs
// before the workflow itself, and to fail the dependants of a failed one.
// Pairs that would close a cycle are refused, so every walk ends.
// Main thread only.

#include <cstdint>
#include <string>

struct DependencyChain;

inline constexpr uint32_t kDependencyChainClassId = 0x6a9e43e0;

// Walk directions: 1 towards dependencies, 2 towards dependants.
inline constexpr int kDependencyWalkDependencies = 1;
inline constexpr int kDependencyWalkDependants = 2;

using DependencyChainWalkFunction = bool (*)(void* user, const char* id);

DependencyChain* DependencyChain_Create();
// Gives up the reference and clears *chain.
bool DependencyChain_Delete(DependencyChain** chain);
// False (with a warning) for a duplicate pair (without case) or one that
// would close a cycle.
bool DependencyChain_Add(DependencyChain* chain, const char* id, const char* dependency);
// Order 1 calls the function before walking on from a neighbour, 2 after,
// any other value only walks. Answers the calls on direct neighbours of
// from that returned true.
int DependencyChain_Walk(DependencyChain* chain, const char* from, int direction, int order, void* user,
                         DependencyChainWalkFunction function);
// The first dependency of the id (with case).
bool DependencyChain_GetDependency(DependencyChain* chain, const char* id, std::string* dependency);
// The entries {id: dependency id}, owned by the chain.
void* DependencyChain_GetLookupDictionaryHandle(DependencyChain* chain);
