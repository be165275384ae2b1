// Assertions on Error and Result values that read the way they are meant: EXPECT_OK(err) passes
// when the operation succeeded, and on failure prints the expression and the error's message.
// Extra context streams as with any assertion: EXPECT_OK(err) << c.name;
//
//   ASSERT_OK(db->Update(...));
//   ASSERT_OK_AND_ASSIGN(auto key, crypto::GenerateSecretKey(...));
#pragma once

#include <expected>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"

namespace kyrix::testing {

inline ::testing::AssertionResult IsOk(const char* expr, const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Message();
}

template <class T>
::testing::AssertionResult IsOk(const char* expr, const std::expected<T, Error>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << result.error().Message();
}

}  // namespace kyrix::testing

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::kyrix::testing::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::kyrix::testing::IsOk, expr)

#define KYRIX_STATUS_CONCAT_INNER(a, b) a##b
#define KYRIX_STATUS_CONCAT(a, b) KYRIX_STATUS_CONCAT_INNER(a, b)
// Declares or assigns lhs from the value of a Result, or fails the test with its error.
#define ASSERT_OK_AND_ASSIGN(lhs, rexpr) \
  ASSERT_OK_AND_ASSIGN_IMPL(KYRIX_STATUS_CONCAT(kyrixResult_, __LINE__), lhs, rexpr)
#define ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                              \
  ASSERT_OK(tmp);                                  \
  lhs = std::move(*tmp)
