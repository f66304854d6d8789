/*
 * Checks the model-name lookup number by number: 4, 5 and 13 to 27 have names, while the gaps,
 * both ends and the largest uint32 must read as "Unknown"; a null pointer would fail the string
 * comparison.
 */
#include <gtest/gtest.h>

#include "qDefs.h"

namespace {

TEST(qDefs, ModelNames) {
  struct {
    uint32 model;
    const char* name;
  } const cases[] = {
      {0, "Unknown"},   {3, "Unknown"},  {4, "Pivora"},           {5, "Nalbek"},     {6, "Unknown"},
      {12, "Unknown"},  {13, "Tessic"},  {14, "Rundel1"},         {15, "Corvaly"},   {16, "Halvin"},
      {17, "Mardek"},   {18, "Sorrin"},  {19, "Veltra"},          {20, "Quillet1"},  {21, "Brannic"},
      {22, "Quillet2"}, {23, "Ostley1"}, {24, "Veltrac"},         {25, "Brannicor"}, {26, "Zelt"},
      {27, "Dravon"},   {28, "Unknown"}, {0xFFFFFFFF, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(qDefs_GetModelName(c.model), c.name) << c.model;
}

}  // namespace
