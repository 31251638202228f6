#pragma once
// Early return for functions that give a std::expected.
//
//   QTRY(path, reader.path("out"));   // declares `path`, or returns the error
//
// Evaluates `expr` (a std::expected<T, E>) once; when it holds an error, the enclosing function
// returns std::unexpected(that error), else a local `var` is declared holding the moved value.
// Declares a helper local `var##_result` in the enclosing scope.

#include <expected>
#include <utility>

#define QTRY(var, expr)                                            \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
