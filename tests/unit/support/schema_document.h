#pragma once
#include <gtest/gtest.h>

#include <string>

// Whether the schema file that the tools install accepts `text` as a document: the schema
// is checked against every document the tests make the tools write.
::testing::AssertionResult is_valid_document(std::string const& text);
