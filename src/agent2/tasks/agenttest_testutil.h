// The fixture of the agent's unit tests: a temporary platform root, the product's second
// generation and a logger whose lines the test reads.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "base/log.h"
#include "base/textwriter.h"
#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::agent2 {

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { product::UseV2(); }
  fixtures::TempRoot root_;
  std::shared_ptr<TextWriter> out_ = std::make_shared<TextWriter>();
  Logger log_{out_};
};

}  // namespace qel::agent2
