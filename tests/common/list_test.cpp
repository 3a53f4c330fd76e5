// SPDX-License-Identifier: MIT
#include "common/list.h"

#include <gtest/gtest.h>

namespace {
struct Rec {
  Rec* next;
  int value;
};
}  // namespace

TEST(List, PushRemoveContains) {
  Rec a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3};
  Rec* head = nullptr;
  EXPECT_FALSE(list_contains(head, &a));
  list_push(&head, &a);
  list_push(&head, &b);
  list_push(&head, &c);
  EXPECT_EQ(head, &c);  // newest first
  EXPECT_TRUE(list_contains(head, &a));
  EXPECT_TRUE(list_remove(&head, &b));  // middle
  EXPECT_FALSE(list_contains(head, &b));
  EXPECT_FALSE(list_remove(&head, &b));  // not there any more
  EXPECT_EQ(head->next, &a);
  EXPECT_TRUE(list_remove(&head, &c));  // head
  EXPECT_TRUE(list_remove(&head, &a));  // last one
  EXPECT_EQ(head, nullptr);
  int stray = 0;
  EXPECT_FALSE(list_contains(head, &stray));  // any pointer value is safe to ask about
}
