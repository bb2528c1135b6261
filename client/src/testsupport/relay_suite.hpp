// A test suite whose tests share one relay child, started before the first
// test and killed after the last. `Suite` is the deriving fixture, so that
// every suite has a relay of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar::test {

template <class Suite>
class SharedRelaySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir;
        relay_ = new RelayProcess({scratch_->path().string()});
        ASSERT_TRUE(relay_->started()) << relay_->err();
    }
    static void TearDownTestSuite() {
        delete relay_;
        delete scratch_;
    }
    static std::string relay() { return relay_->address(); }

    static inline ScratchDir* scratch_ = nullptr;
    static inline RelayProcess* relay_ = nullptr;
};

}  // namespace wendlar::test
