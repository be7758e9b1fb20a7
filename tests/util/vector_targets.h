// Runs a piece of a test once per instruction set whose vector rows this machine runs, each chosen in turn.
#ifndef QUELON_TESTS_UTIL_VECTOR_TARGETS_H
#define QUELON_TESTS_UTIL_VECTOR_TARGETS_H

#include <cstdint>

#include "hwy/targets.h"

namespace quelon_test {

// fn(name) with the dispatch limited to one target at a time; the full choice comes back afterwards.
template <typename Fn>
void ForEachVectorTarget(Fn fn)
{
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        fn(hwy::TargetName(target));
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace quelon_test

#endif
