// SPDX-License-Identifier: MIT
// Intrusive singly linked lists of handle records.
//
// Every kind of handle (pools, paged files, index files, tree handles,
// tables, indexes) keeps its records on one list whose head the owning layer
// holds. A record's first field is `next`, the link to the following record;
// nullptr ends the list. Operations given a handle check it with
// list_contains before touching it, so a stale or foreign pointer is refused
// instead of followed.
#pragma once

// Puts rec at the front of the list.
template <class T>
void list_push(T** head, T* rec) {
  rec->next = *head;
  *head = rec;
}

// Unlinks rec. Returns true when it was on the list.
template <class T>
bool list_remove(T** head, const T* rec) {
  for (T** link = head; *link != nullptr; link = &(*link)->next) {
    if (*link == rec) {
      *link = (*link)->next;
      return true;
    }
  }
  return false;
}

// Answers whether rec is on the list. Only compares addresses, so it is safe
// for any pointer value.
template <class T>
bool list_contains(const T* head, const void* rec) {
  for (const T* p = head; p != nullptr; p = p->next)
    if (static_cast<const void*>(p) == rec) return true;
  return false;
}
