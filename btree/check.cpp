// SPDX-License-Identifier: MIT
// The invariant checker: header fields, node layout, pair order within and
// across nodes, separators as bounds, leaf depth, level chains both ways,
// the free list, and every page accounted for exactly once.
#include "btree/check.h"

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "btree/format.h"
#include "btree/node.h"
#include "platform/file.h"

namespace {

// Verifies that an index file's pages form one sound tree and counts what is wrong. Two entry
// points, one reading through the buffer pool and one straight from a file, hand a Checker the
// header, the page count and a function that fetches pages. The tree walk marks pages as owned and
// lists them by level, the chain check compares links with those lists, and the free-list walk
// adds its marks before unowned pages are reported. ChangeWatch runs the same check after a failed
// change to decide whether the file is broken.
struct Pair {
  std::vector<unsigned char> key;
  int32_t address;
};

// Reads page n into out (page-size bytes); false when it cannot.
using PageSource = std::function<bool(int32_t, unsigned char*)>;

// Changes nothing in the index. tree_ and file_ are no open index; they hand the node functions a
// comparison and a page size.
class Checker {
 public:
  Checker(std::string label, const BtHeader& h, int32_t pages_in_file, PageSource source, BtCompare compare,
          std::vector<std::string>* problems)
      : label_(std::move(label)),
        h_(h),
        pages_(pages_in_file),
        source_(std::move(source)),
        problems_(problems) {
    tree_.compare = compare != nullptr ? compare : bt_default_compare;
    file_.page_size = h.page_size;
    // Points into this very object, so a Checker must stay where it was built; a copy would refer
    // to the first one's file_.
    tree_.file = &file_;
  }

  // Returns the number of problems, 0 for a sound tree. In the early returns the comma operator
  // runs report first, so the count includes that problem.
  int run() {
    const int16_t p = h_.page_size;
    if (!page_size_holds_header(p))
      return report(0, "page size " + std::to_string(p) + " is below " + std::to_string(kHeaderBytes)),
             count_;
    if (h_.highest < 0)
      return report(0, "highest page " + std::to_string(h_.highest) + " is negative"), count_;
    if (h_.highest >= pages_)  // never walk or allocate for pages the file does not hold
      return report(0, "highest page " + std::to_string(h_.highest) + " is beyond the file's " +
                           std::to_string(pages_) + " pages"),
             count_;
    owner_.assign(static_cast<size_t>(h_.highest) + 1, 0);
    for (auto [name, v] : {std::pair{"root", h_.root},
                           {"first leaf", h_.first_leaf},
                           {"last leaf", h_.last_leaf},
                           {"free-list head", h_.free_head}}) {
      if (v < 0 || v > h_.highest)
        report(0, std::string(name) + " " + std::to_string(v) + " outside the file");
    }
    if (count_ > 0) return count_;
    if (h_.root == 0) {
      if (h_.first_leaf != 0 || h_.last_leaf != 0 || h_.height != 0)
        report(0, "empty tree but first leaf, last leaf or height not 0");
    } else if (h_.height < 1 || h_.height > kMaxDepth) {
      report(0, "height " + std::to_string(h_.height) + " out of range");
    } else {
      levels_.assign(static_cast<size_t>(h_.height), {});
      walk(h_.root, 0, std::nullopt, std::nullopt);
      check_chains();
    }
    check_free_list();
    // Runs last, once both walks have left their marks. A subtree the walk had to abandon shows up
    // here too, so one bad branch can bring many reports.
    for (int32_t pg = 1; pg <= h_.highest; ++pg)
      if (owner_[static_cast<size_t>(pg)] == 0) report(pg, "neither in the tree nor on the free list");
    return count_;
  }

 private:
  // Counts past the limit of 200, which applies to the stored messages, including those the
  // caller's vector already held.
  void report(int32_t page, const std::string& what) {
    ++count_;
    if (problems_ != nullptr && problems_->size() < 200)
      problems_->push_back(label_ + " page " + std::to_string(page) + ": " + what);
  }

  bool read(int32_t page, std::vector<unsigned char>* buf) {
    buf->assign(static_cast<size_t>(h_.page_size), 0);
    if (source_(page, buf->data())) return true;
    report(page, "cannot be read");
    return false;
  }

  int order(const unsigned char* k, int16_t kl, int32_t ka, const Pair& b) const {
    return entry_compare(&tree_, k, kl, ka, b.key.data(), static_cast<int16_t>(b.key.size()), b.address);
  }

  // Visits the subtree depth first, children left to right, so each level's list comes out in key
  // order. Pairs must lie at or above lower and strictly below upper; an empty bound means no
  // limit on that side.
  void walk(int32_t page, int depth, const std::optional<Pair>& lower, const std::optional<Pair>& upper) {
    if (page < 1 || page > h_.highest) return report(page, "child link outside the file");
    if (owner_[static_cast<size_t>(page)] != 0) return report(page, "reached twice from the root");
    // Marked before the read, so a page that cannot be read still counts as reached, and a link
    // back to it ends the recursion.
    owner_[static_cast<size_t>(page)] = 1;
    std::vector<unsigned char> buf;
    if (!read(page, &buf)) return;
    const unsigned char* n = buf.data();
    if (node_first(n) == 0) return report(page, "in the tree but marked free");
    if (!node_layout_ok(n, h_.page_size)) return report(page, "slots or key area out of bounds");
    const bool leaf = node_is_leaf(n);
    const int count = node_count(n);
    levels_[static_cast<size_t>(depth)].push_back(page);
    if (leaf && depth != h_.height - 1)
      report(page, "leaf at depth " + std::to_string(depth + 1) + ", height " + std::to_string(h_.height));
    // Stops the descent at the last level: with height 2, a branch at depth 1 is reported and its
    // children are not followed, which keeps depth a valid index into levels_.
    if (!leaf && depth >= h_.height - 1) return report(page, "branch at the leaf level");
    if (leaf && count == 0) report(page, "empty leaf");
    if (!leaf && count < 0) return report(page, "branch without children");
    for (int i = 0; i < count; ++i) {
      if (i > 0) {
        int c = entry_compare(&tree_, slot_key(n, i), slot_length(n, i), slot_address(n, i),
                              slot_key(n, i - 1), slot_length(n, i - 1), slot_address(n, i - 1));
        if (c <= 0) report(page, "slot " + std::to_string(i) + " not above slot " + std::to_string(i - 1));
        if (slot_shares_previous(n, i) && !slots_keys_equal(&tree_, n, i, n, i - 1))
          report(page,
                 "slots " + std::to_string(i - 1) + " and " + std::to_string(i) + " share unequal keys");
      }
      if (lower && order(slot_key(n, i), slot_length(n, i), slot_address(n, i), *lower) < 0)
        report(page, "slot " + std::to_string(i) + " below its separator");
      if (upper && order(slot_key(n, i), slot_length(n, i), slot_address(n, i), *upper) >= 0)
        report(page, "slot " + std::to_string(i) + " not below the next separator");
    }
    if (leaf) return;
    auto pair_of = [&](int i) {
      return Pair{std::vector<unsigned char>(slot_key(n, i), slot_key(n, i) + slot_length(n, i)),
                  slot_address(n, i)};
    };
    std::vector<int32_t> children;
    children.push_back(node_first(n));
    for (int i = 0; i < count; ++i) children.push_back(slot_child(n, i));
    std::vector<Pair> seps;
    for (int i = 0; i < count; ++i) seps.push_back(pair_of(i));
    // A branch with count separators has count + 1 children. With two separators s0 and s1, the
    // children get the ranges lower to s0, s0 to s1, and s1 to upper.
    for (int i = 0; i <= count; ++i) {
      std::optional<Pair> lo = i == 0 ? lower : std::optional<Pair>(seps[static_cast<size_t>(i - 1)]);
      std::optional<Pair> hi = i == count ? upper : std::optional<Pair>(seps[static_cast<size_t>(i)]);
      walk(children[static_cast<size_t>(i)], depth + 1, lo, hi);
    }
  }

  void check_chains() {
    for (size_t d = 0; d < levels_.size(); ++d) {
      const auto& pages = levels_[d];
      for (size_t k = 0; k < pages.size(); ++k) {
        std::vector<unsigned char> buf;
        if (!read(pages[k], &buf)) continue;
        // If a level lists pages 4, 7 and 9, page 7 must link back to 4 and on to 9; the outer
        // links of 4 and 9 must be 0.
        int32_t want_prev = k == 0 ? 0 : pages[k - 1];
        int32_t want_next = k + 1 == pages.size() ? 0 : pages[k + 1];
        if (node_prev(buf.data()) != want_prev)
          report(pages[k], "previous link " + std::to_string(node_prev(buf.data())) + ", expected " +
                               std::to_string(want_prev));
        if (node_next(buf.data()) != want_next)
          report(pages[k], "next link " + std::to_string(node_next(buf.data())) + ", expected " +
                               std::to_string(want_next));
      }
      if (d + 1 == levels_.size() && !pages.empty()) {
        if (h_.first_leaf != pages.front()) report(0, "first leaf is not the leftmost leaf");
        if (h_.last_leaf != pages.back()) report(0, "last leaf is not the rightmost leaf");
      }
    }
  }

  // Free pages are linked through the field that holds the previous link in a tree node. Marking
  // each one catches a list that loops: the second visit finds the mark 2.
  void check_free_list() {
    int32_t page = h_.free_head;
    for (int32_t steps = 0; page != 0; ++steps) {
      if (steps > h_.highest) return report(page, "free list does not end");
      if (page < 1 || page > h_.highest) return report(page, "free list leads outside the file");
      if (owner_[static_cast<size_t>(page)] == 1) return report(page, "on the free list and in the tree");
      if (owner_[static_cast<size_t>(page)] == 2) return report(page, "on the free list twice");
      owner_[static_cast<size_t>(page)] = 2;
      std::vector<unsigned char> buf;
      if (!read(page, &buf)) return;
      if (node_first(buf.data()) != 0) report(page, "on the free list but not marked free");
      page = node_prev(buf.data());
    }
  }

  std::string label_;
  BtHeader h_;
  int32_t pages_;
  PageSource source_;
  std::vector<std::string>* problems_;
  BtFile file_{};
  BtTree tree_{};
  std::vector<uint8_t> owner_;  // 0 unseen, 1 tree, 2 free list
  std::vector<std::vector<int32_t>> levels_;
  int count_ = 0;
};

// Cuts after whichever separator comes last, so dir/sub\x.idx gives x.idx; a path without one is
// returned whole.
std::string base_name(const char* path) {
  const char* s = std::strrchr(path, '/');
  const char* b = std::strrchr(path, '\\');
  if (b != nullptr && (s == nullptr || b > s)) s = b;
  return s != nullptr ? s + 1 : path;
}

}  // namespace

// Checks the tree as its handles see it now, with the header held in memory and pages taken
// through the pool, so unwritten changes are included.
int bt_check(BtTree* tree, std::vector<std::string>* problems, BtCompare compare) {
  if (!bt_check_handle(tree)) {
    if (problems != nullptr) problems->push_back("handle is not open");
    return 1;
  }
  BtFile* f = tree->file;
  const BtHeader h = file_header(f);
  PageSource source = [f](int32_t page, unsigned char* out) {
    unsigned char* img = pool_get_page(f->paged, page);
    if (img == nullptr) return false;
    std::memcpy(out, img, static_cast<size_t>(f->page_size));
    // Released as soon as it is copied; otherwise the recursive walk would keep one buffer pinned
    // for each level.
    pool_release_page(f->paged, img);
    return true;
  };
  int32_t end = pf_seek(f->paged->fd, 0, PF_SEEK_END);
  // Rounds down, so a partial page at the end is not counted: 5200 bytes at 512 give 10 pages.
  int32_t pages = end > 0 && f->page_size > 0 ? end / f->page_size : 0;
  Checker c(base_name(f->name), h, pages, source, compare != nullptr ? compare : tree->compare, problems);
  return c.run();
}

int bt_check_file(const char* path, std::vector<std::string>* problems, BtCompare compare,
                  const char* label) {
  std::string name = label != nullptr ? label : base_name(path);
  int fd = pf_open_readonly(path);
  if (fd < 0) {
    if (problems != nullptr) problems->push_back(name + " page 0: cannot be opened");
    return 1;
  }
  // A shared_ptr built with a deleter runs it even for a null pointer, so the file is closed on
  // each return below.
  std::shared_ptr<void> closer(nullptr, [fd](void*) { pf_close(fd); });
  unsigned char head[kHeaderBytes];
  if (pf_seek(fd, 0, PF_SEEK_SET) != 0 || pf_read(fd, head, kHeaderBytes) != kHeaderBytes) {
    if (problems != nullptr) problems->push_back(name + " page 0: header cannot be read");
    return 1;
  }
  if (!header_check_ok(head)) {
    if (problems != nullptr) problems->push_back(name + " page 0: check word is wrong");
    return 1;
  }
  const BtHeader h = header_decode(head);
  int16_t p = h.page_size;
  PageSource source = [fd, p](int32_t page, unsigned char* out) {
    // Computed in 64 bits because the product can exceed what the 32-bit seek takes: page 4194304
    // at 512 bytes lies at 2147483648, one above INT32_MAX, and is refused.
    int64_t pos = static_cast<int64_t>(page) * p;
    if (pos > INT32_MAX || pf_seek(fd, static_cast<int32_t>(pos), PF_SEEK_SET) != pos) return false;
    return pf_read(fd, out, p) == p;
  };
  int32_t end = pf_seek(fd, 0, PF_SEEK_END);
  int32_t pages = end > 0 && p > 0 ? end / p : 0;
  Checker c(name, h, pages, source, compare, problems);
  return c.run();
}

ChangeWatch::ChangeWatch(BtTree* t)
    : t_(t),
      changes_(t->file->paged->changes),
      root_(t->file->root),
      first_(t->file->first_leaf),
      last_(t->file->last_leaf),
      height_(t->file->height) {}

// Hands result back unchanged. A full check walks the whole tree, so it is made only after a
// failure that altered something: the pool's change count or one of the header fields differs from
// the snapshot the constructor took before the change.
int16_t ChangeWatch::done(int16_t result) {
  BtFile* f = t_->file;
  if (result != -1 || f->broken) return result;
  if (f->paged->changes == changes_ && f->root == root_ && f->first_leaf == first_ && f->last_leaf == last_ &&
      f->height == height_)
    return result;
  // The check goes through the pool and may set codes of its own; the caller must see those of the
  // failed change.
  const BtCodes codes = bt_codes();
  const int16_t op = bt_lastop;
  if (bt_check(t_, nullptr) != 0) f->broken = true;
  bt_restore_codes(codes);
  bt_lastop = op;
  return result;
}
