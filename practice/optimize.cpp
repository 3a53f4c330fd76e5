// SPDX-License-Identifier: MIT
// Fitting FSRS-6 weights: the training items, the model's forward pass and
// its gradient (by hand, in reverse), the initial stabilities, Adam steps
// and the time-series evaluation. Computed in double; the step function is
// the scheduler's (practice/fsrs.cpp) without its rounding to 8 decimals.
#include "practice/optimize.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace fsrs {
namespace {

// The reference's bounds, but w[0..3] start at the scheduler's floor for a
// first stability (its own bound, 0.001, lies below what practice uses).
constexpr double kSMin = 0.001, kSMax = 36500, kInitSMin = kInitStabilityMin, kInitSMax = 100;
// How far each weight may be expected to stray. penalty() divides by the square, so a drift of 1
// costs w[7] (0.12) about 69 times the scale and w[3] (27.85) almost nothing.
constexpr std::array<double, kParamCount> kStddev = {6.43, 9.66, 17.58, 27.85, 0.57, 0.28, 0.6,
                                                     0.12, 0.39, 0.18,  0.33,  0.3,  0.09, 0.16,
                                                     0.57, 0.25, 1.03,  0.31,  0.32, 0.14, 0.27};

// Values of the weights used by every step.
struct Consts {
  // d4 is the unclamped first difficulty for Easy, which mean reversion pulls towards, and e1718
  // the divisor that limits the stability after a lapse. They belong to one set of weights: build
  // a new Consts whenever w changes.
  double decay, factor, dfactor_ddecay, ew8, e1718, d4;
  explicit Consts(const Weights& w) {
    decay = -w[20];
    double p = std::pow(0.9, 1 / decay);
    factor = p - 1;
    // The derivative of 0.9^(1 / decay) by decay. The factor moves with w[20], so curve() needs
    // this to get the whole gradient of that weight.
    dfactor_ddecay = p * std::log(0.9) * (-1 / (decay * decay));
    ew8 = std::exp(w[8]);
    e1718 = std::exp(w[17] * w[18]);
    d4 = w[4] - std::exp(3 * w[5]) + 1;
  }
};

// Recall after t days at stability s, with its partial derivatives.
double curve(const Consts& c, double t, double s, double* dr_ds, double* dr_dw20) {
  // At t = 0 the base is 1 and so is the recall; at t = s the recall is 0.9. s must be above zero,
  // which the clamps of first_state() and step() ensure.
  double base = 1 + c.factor * t / s;
  // With derivatives, one log serves the power and its derivative by decay.
  const double lb = dr_dw20 != nullptr ? std::log(base) : 0;
  double r = dr_dw20 != nullptr ? std::exp(c.decay * lb) : std::pow(base, c.decay);
  double common = c.decay * r / base;  // decay * base^(decay - 1)
  if (dr_ds != nullptr) *dr_ds = common * (-c.factor * t / (s * s));
  if (dr_dw20 != nullptr) {
    // The decay acts twice, as the exponent and through the factor, so both paths are added. The
    // sign turns at the end because decay is -w[20].
    double dr_dfactor = common * t / s;
    double dr_ddecay = r * lb + dr_dfactor * c.dfactor_ddecay;
    *dr_dw20 = -dr_ddecay;
  }
  return r;
}

struct Memory {
  double s, d;
};

// The rating picks its weight counting from 1, so g must be 1 to 4. For Again the exponential is 1
// and the difficulty is w[4] itself.
Memory first_state(const Weights& w, int g) {
  double s = std::clamp(w[static_cast<size_t>(g - 1)], kInitSMin, kSMax);
  double d = std::clamp(w[4] - std::exp(w[5] * (g - 1)) + 1, 1.0, 10.0);
  return {s, d};
}

// Ends the way back: the adjoints of the first state go to the weight of its rating and to w[4]
// and w[5]. The tests repeat the clamps of first_state(), since a value held at a bound does not
// move with its weights.
void first_state_back(const Weights& w, int g, double as, double ad, Weights* grad) {
  double s = w[static_cast<size_t>(g - 1)];
  if (s >= kInitSMin && s <= kSMax) (*grad)[static_cast<size_t>(g - 1)] += as;
  double e = std::exp(w[5] * (g - 1));
  double d = w[4] - e + 1;
  if (d >= 1 && d <= 10) {
    (*grad)[4] += ad;
    (*grad)[5] += ad * (-(g - 1) * e);
  }
}

// What the way back through one step needs, kept from the way forward.
struct StepDeriv {
  double dns_ds = 0, dns_dd = 0;          // of the new stability before its clamp
  double d1 = 0;                          // the difficulty before mean reversion
  bool ns_free = false, d2_free = false;  // within their clamps: gradients pass
  // Slots of weights that a branch of step() does not use stay zero, which lets step_back() add
  // the whole array without knowing the branch.
  Weights local{};                        // d(new stability)/d(w)
};

// The state after a review rated g, t days after the last, from `in`. With
// `deriv` set, its partial derivatives too, for step_back.
Memory step(const Weights& w, const Consts& c, Memory in, int t, int g, StepDeriv* deriv = nullptr) {
  const double s = in.s, d = in.d;
  double ns, dns_ds = 0, dns_dd = 0;
  StepDeriv unused;
  Weights& local = deriv != nullptr ? deriv->local : unused.local;  // d(ns)/d(w)
  // prefix_loss() uses the same StepDeriv objects again for later batches, and each branch below
  // writes just its own slots, so old values have to go first.
  if (deriv != nullptr) local.fill(0);
  const bool want = deriv != nullptr;
  if (t == 0) {
    double x = g - 3 + w[18];
    const double ls = want ? std::log(s) : 0;
    double e = std::exp(w[17] * x) * (want ? std::exp(-w[19] * ls) : std::pow(s, -w[19]));
    // A same-day success may not lower the stability. Where the formula would, s passes through
    // unchanged and w[17], w[18] and w[19] get no gradient.
    if (g >= 2 && e < 1) {
      ns = s;
      dns_ds = 1;
    } else {
      ns = s * e;
      if (want) {
        // The new stability goes with s^(1 - w[19]), since e itself holds s^-w[19].
        dns_ds = e * (1 - w[19]);
        local[17] = s * e * x;
        local[18] = s * e * w[17];
        local[19] = -s * e * ls;
      }
    }
  } else if (g == 1) {
    double dr_ds = 0, dr_dw20 = 0;
    double r = want ? curve(c, t, s, &dr_ds, &dr_dw20) : curve(c, t, s, nullptr, nullptr);
    const double ld = want ? std::log(d) : 0, ls1 = want ? std::log(s + 1) : 0;
    double pd = want ? std::exp(-w[12] * ld) : std::pow(d, -w[12]),
           ps = want ? std::exp(w[13] * ls1) : std::pow(s + 1, w[13]), ex = std::exp((1 - r) * w[14]);
    double f = w[11] * pd * (ps - 1) * ex;
    double m = s / c.e1718;
    // The lower of the two counts, as in the scheduler. When the limit m is the lower, difficulty
    // and recall have no part in the result, and the gradient goes to s, w[17] and w[18] alone.
    if (m < f) {
      ns = m;
      dns_ds = 1 / c.e1718;
      local[17] = -m * w[18];
      local[18] = -m * w[17];
    } else {
      ns = f;
      if (want) {
        // The stability acts on f directly through (s + 1)^w[13] and again through the recall r,
        // hence the two terms below. w[20] reaches f through r alone.
        double df_dr = -w[14] * f;
        dns_ds = w[11] * pd * w[13] * (ps / (s + 1)) * ex + df_dr * dr_ds;
        dns_dd = f * (-w[12] / d);
        local[11] = pd * (ps - 1) * ex;
        local[12] = -f * ld;
        local[13] = w[11] * pd * ps * ls1 * ex;
        local[14] = f * (1 - r);
        local[20] = df_dr * dr_dw20;
      }
    }
  } else {
    double dr_ds = 0, dr_dw20 = 0;
    double r = want ? curve(c, t, s, &dr_ds, &dr_dw20) : curve(c, t, s, nullptr, nullptr);
    double hard = g == 2 ? w[15] : 1, easy = g == 4 ? w[16] : 1;
    const double ls = want ? std::log(s) : 0;
    double sp = want ? std::exp(-w[9] * ls) : std::pow(s, -w[9]), er = std::exp((1 - r) * w[10]);
    double base = c.ew8 * (11 - d) * sp * (er - 1);
    double inc = base * hard * easy;
    ns = s * (1 + inc);
    if (want) {
      double dinc_dr = c.ew8 * (11 - d) * sp * er * (-w[10]) * hard * easy;
      // The product rule on s * (1 + inc): the factor 1 - w[9] comes from the s^-w[9] inside inc,
      // and the last term from the recall, which rises with s and so shrinks the gain.
      dns_ds = 1 + inc * (1 - w[9]) + s * dinc_dr * dr_ds;
      dns_dd = -s * c.ew8 * sp * (er - 1) * hard * easy;
      local[8] = s * inc;
      local[9] = -s * inc * ls;
      local[10] = s * c.ew8 * (11 - d) * sp * er * (1 - r) * hard * easy;
      // base leaves out both rating factors, so no division by w[15] is needed here; its lower
      // bound is 0. For other ratings the two weights play no part and their slots stay zero.
      if (g == 2) local[15] = s * base * easy;
      if (g == 4) local[16] = s * base * hard;
      local[20] = s * dinc_dr * dr_dw20;
    }
  }
  // Good leaves d1 equal to d. With the default weights Hard at d = 5 gives 5 + 5 * 3.0194 / 9,
  // about 6.68. Only d2, after mean reversion, is clamped, so d1 may lie outside 1 to 10.
  double d1 = d + (10 - d) * (-w[6] * (g - 3)) / 9;
  double d2 = w[7] * c.d4 + (1 - w[7]) * d1;
  if (want) {
    deriv->dns_ds = dns_ds;
    deriv->dns_dd = dns_dd;
    deriv->d1 = d1;
    // Tested before the clamp in the return, which would hide that a bound was hit. A value
    // exactly on a bound still passes its gradient.
    deriv->ns_free = ns >= kSMin && ns <= kSMax;
    deriv->d2_free = d2 >= 1 && d2 <= 10;
  }
  return {std::clamp(ns, kSMin, kSMax), std::clamp(d2, 1.0, 10.0)};
}

// Backwards through a step from difficulty d rated g: (as, ad) are the
// adjoints of its result; returns those of its input, the weights' share
// added into grad. A clamped value passes no gradient.
Memory step_back(const Weights& w, const Consts& c, double d, int g, const StepDeriv& k, double as, double ad,
                 Weights* grad) {
  Memory back{};
  // a and b are the adjoints before the clamps. From there the chain rule runs through the
  // stability to the old state and the weights, then through the difficulty in two stages, d2 to
  // d1 and d1 to d.
  double a = k.ns_free ? as : 0;
  if (a != 0)
    for (size_t i = 0; i < kParamCount; i++) (*grad)[i] += a * k.local[i];
  back.s = a * k.dns_ds;
  back.d = a * k.dns_dd;
  double b = k.d2_free ? ad : 0;
  (*grad)[7] += b * (c.d4 - k.d1);
  (*grad)[4] += b * w[7];
  (*grad)[5] += b * w[7] * (-3 * std::exp(3 * w[5]));
  double ad1 = b * (1 - w[7]);
  (*grad)[6] += ad1 * (10 - d) * (-(g - 3)) / 9.0;
  // Added, not assigned: the old difficulty feeds both the new stability, counted above, and the
  // new difficulty.
  back.d += ad1 * (1 + w[6] * (g - 3) / 9.0);
  return back;
}

double bce(double p, int y) {
  // Keeps the logarithm finite when a prediction reaches 0 or 1. The worst miss then costs about
  // 27.6.
  p = std::clamp(p, 1e-12, 1 - 1e-12);
  return -(y != 0 ? std::log(p) : std::log(1 - p));
}

int label(const Item& item) {
  // Hard, Good and Easy count as recalled, Again as forgotten. The item must have at least one
  // review.
  return item.reviews.back().rating > 1 ? 1 : 0;
}

// Fisher-Yates over splitmix64: the batch order of each epoch.
struct Shuffle {
  // The whole state of the generator, so the same seed gives the same batch order and a fit can be
  // repeated.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  void apply(std::vector<size_t>* v) {
    for (size_t i = v->size(); i > 1; i--) std::swap((*v)[i - 1], (*v)[next() % i]);
  }
};

// A weight one standard deviation from its start costs `scale`, two cost four times that. The
// gradient is added to what grad already holds, and a null grad asks for the cost alone.
double penalty(const Weights& w, const Weights& init, double scale, Weights* grad) {
  double sum = 0;
  for (size_t i = 0; i < kParamCount; i++) {
    double diff = w[i] - init[i], v = kStddev[i] * kStddev[i];
    sum += diff * diff / v;
    if (grad != nullptr) (*grad)[i] += scale * 2 * diff / v;
  }
  return sum * scale;
}

// The first wait of a day or more, which prepare() groups by. 0 means that the item has none.
int first_long_term_delta(const Item& item) {
  for (const ItemReview& r : item.reviews)
    if (r.delta_t > 0) return r.delta_t;
  return 0;
}

// p[i] must belong to items[i]. The last delta_t of each item must be above zero because its
// logarithm is taken; build_items() makes no other kind.
Metrics metrics_of(const std::vector<const Item*>& items, const std::vector<double>& p) {
  Metrics m;
  m.count = items.size();
  if (items.empty()) return m;
  struct Bin {
    double predicted = 0, actual = 0, count = 0;
  };
  std::map<std::tuple<long, long, long>, Bin> bins;
  double loss = 0;
  for (size_t i = 0; i < items.size(); i++) {
    const Item& it = *items[i];
    int y = label(it);
    loss += bce(p[i], y);
    double dt = it.reviews.back().delta_t;
    auto bin_of = [](double x, double a, double b) {
      return std::lround(a * std::pow(b, std::floor(std::log(x) / std::log(b))));
    };
    // Bins widen geometrically, and the factor 100 keeps two decimals in a whole-number key. A
    // wait of 5 days falls in power 1: 2.48 * 3.62 * 100 rounds to 898, the bin of waits from 4 to
    // 13 days.
    long dt_bin = std::lround(2.48 * std::pow(3.62, std::floor(std::log(dt) / std::log(3.62))) * 100);
    long len_bin = bin_of(it.long_term_count() + 1.0, 1.99, 1.89);
    long lapses = 0;
    // The last review is left out, since its outcome is the one predicted. A same-day Again does
    // not count as a lapse either.
    for (size_t k = 0; k + 1 < it.reviews.size(); k++)
      if (it.reviews[k].rating == 1 && it.reviews[k].delta_t > 0) lapses++;
    long lapse_bin = lapses == 0 ? 0 : bin_of(static_cast<double>(lapses), 1.65, 1.73);
    Bin& b = bins[{dt_bin, len_bin, lapse_bin}];
    b.predicted += p[i];
    b.actual += y;
    b.count += 1;
  }
  double sq = 0, n = 0;
  for (const auto& [key, b] : bins) {
    // Errors in opposite directions cancel inside a bin, so this measures calibration and not
    // single misses. Ten items with a mean prediction of 0.9 and a mean outcome of 0.8 add 10 *
    // 0.01 to the sum.
    double diff = b.predicted / b.count - b.actual / b.count;
    sq += diff * diff * b.count;
    n += b.count;
  }
  m.log_loss = loss / static_cast<double>(items.size());
  m.rmse_bins = std::sqrt(sq / n);
  return m;
}

}  // namespace

int Item::long_term_count() const {
  int n = 0;
  for (const ItemReview& r : reviews) n += r.delta_t > 0 ? 1 : 0;
  return n;
}

// Turns the log into one item for each review that came a day or more after the card's previous
// one. Each item holds the card's history up to and including that review, so the items of one
// card are beginnings of the same history.
std::vector<Item> build_items(std::vector<LoggedReview> log, const DayCount* days) {
  log.erase(std::remove_if(log.begin(), log.end(),
                           [](const LoggedReview& r) { return r.rating < 1 || r.rating > 4; }),
            log.end());
  std::stable_sort(log.begin(), log.end(), [](const LoggedReview& a, const LoggedReview& b) {
    return std::tie(a.card, a.time) < std::tie(b.card, b.time);
  });
  // Negative minutes are floored, as in the scheduler. The fit matches practice when both count
  // days in the same way.
  auto day_of = [days](int64_t minute) {
    if (days != nullptr) return days->day(minute);
    return minute >= 0 ? minute / 1440 : -((-minute + 1439) / 1440);
  };
  struct Made {
    int64_t time;
    size_t order;
    Item item;
  };
  std::vector<Made> made;
  int32_t card = 0;
  for (size_t i = 0; i < log.size(); card++) {
    size_t j = i;
    while (j < log.size() && log[j].card == log[i].card) j++;
    std::vector<ItemReview> history;
    int64_t last_day = 0;
    for (size_t k = i; k < j; k++) {
      int64_t day = day_of(log[k].time);
      // The first review has no wait before it. The upper limit keeps the cast within an int.
      int delta = k == i ? 0 : static_cast<int>(std::clamp<int64_t>(day - last_day, 0, 1 << 30));
      last_day = day;
      history.push_back({log[k].rating, delta});
      // Reviews on days 0, 0, 3, 3 and 10 give two items: one of three reviews ending in a wait of
      // 3, and one of five ending in a wait of 7. Same-day reviews make no item but stay in the
      // history of later ones.
      if (k > i && delta > 0) made.push_back({log[k].time, made.size(), Item{history, card}});
    }
    i = j;
  }
  // From card order to time order over all cards. The recency weights of fit_items() and the folds
  // of fold_test() take an item's place in the list as its age.
  std::stable_sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return a.time < b.time; });
  std::vector<Item> out;
  out.reserve(made.size());
  for (Made& m : made) out.push_back(std::move(m.item));
  return out;
}

namespace fit_detail {

// Brings each weight into its bounds. fit_items() calls it after each Adam step, so that the next
// forward pass again gets values its powers and logarithms can take.
Weights clip_weights(const Weights& w, int relearning_steps, bool short_term) {
  double ceiling = 2.0;
  if (relearning_steps > 1) {
    // Minus the logarithm of the stability after a lapse at difficulty 1, stability 1 and recall
    // 0.7, shared among the steps. The root is the limit for w[17] and w[18] each, so their
    // product stays within the share. The default weights with two steps give a ceiling of about
    // 0.60.
    double v = -(std::log(w[11]) + std::log(std::pow(2.0, w[13]) - 1) + w[14] * 0.3) / relearning_steps;
    ceiling = std::min(std::sqrt(std::max(v, 0.01)), 2.0);
  }
  const double lo = kInitSMin, hi = kInitSMax;
  const std::array<std::pair<double, double>, kParamCount> bounds = {
      {{lo, hi},     {lo, hi},     {lo, hi},       {lo, hi},       {1.0, 10.0},
       {0.001, 4.0}, {0.001, 4.0}, {0.001, 0.75},  {0.0, 4.5},     {0.0, 0.8},
       {0.001, 3.5}, {0.001, 5.0}, {0.001, 0.25},  {0.001, 0.9},   {0.0, 4.0},
       {0.0, 1.0},   {1.0, 6.0},   {0.0, ceiling}, {0.0, ceiling}, {short_term ? 0.01 : 0.0, 0.8},
       {0.1, 0.8}}};
  Weights out;
  for (size_t i = 0; i < kParamCount; i++) {
    // std::clamp would let a NaN through, so a weight that is not finite falls back to its default
    // first.
    double v = std::isfinite(w[i]) ? w[i] : kDefaultWeights[i];
    out[i] = std::clamp(v, bounds[i].first, bounds[i].second);
  }
  return out;
}

double predict(const Item& item, const Weights& w, double* stability) {
  Consts c(w);
  Memory st = first_state(w, item.reviews.front().rating);
  // Stops before the last review: that rating is the outcome to be predicted and must not shape
  // the state it is predicted from.
  for (size_t k = 1; k + 1 < item.reviews.size(); k++)
    st = step(w, c, st, item.reviews[k].delta_t, item.reviews[k].rating);
  if (stability != nullptr) *stability = st.s;
  return curve(c, item.reviews.back().delta_t, st.s, nullptr, nullptr);
}

double item_loss(const Item& item, const Weights& w, double weight, Weights* grad) {
  Consts c(w);
  const size_t n = item.reviews.size();
  // The state before each step of the history, for the way back.
  thread_local std::vector<Memory> before;
  before.resize(n);
  Memory st = first_state(w, item.reviews.front().rating);
  for (size_t k = 1; k + 1 < n; k++) {
    before[k] = st;
    st = step(w, c, st, item.reviews[k].delta_t, item.reviews[k].rating);
  }
  double dr_ds, dr_dw20;
  double p = curve(c, item.reviews.back().delta_t, st.s, &dr_ds, &dr_dw20);
  int y = label(item);
  double loss = weight * bce(p, y);
  if (grad == nullptr) return loss;
  double pc = std::clamp(p, 1e-12, 1 - 1e-12);
  // The slope is -1 / p for a recalled card and 1 / (1 - p) for a forgotten one, times the weight.
  // Where the clamp of bce() holds p, the loss is flat and the slope is 0.
  double dl_dp = pc == p ? -weight * (y != 0 ? 1 / p : -1 / (1 - p)) : 0;
  (*grad)[20] += dl_dp * dr_dw20;
  // The difficulty starts with no adjoint, because the predicted recall depends on the stability
  // alone.
  Memory adj{dl_dp * dr_ds, 0};
  // Runs k from n - 2 down to 1; with four reviews, step 2 and then step 1. Each step is computed
  // again from its saved state, this time with derivatives, and its input's adjoint becomes the
  // output's adjoint of the step before.
  for (size_t k = n - 1; k-- > 1;) {
    Memory back{};
    StepDeriv k_deriv;
    step(w, c, before[k], item.reviews[k].delta_t, item.reviews[k].rating, &k_deriv);
    back = step_back(w, c, before[k].d, item.reviews[k].rating, k_deriv, adj.s, adj.d, grad);
    adj = back;
  }
  first_state_back(w, item.reviews.front().rating, adj.s, adj.d, grad);
  return loss;
}

double prefix_loss(const std::vector<WeightedItem>& items, const Weights& w, Weights* grad,
                   std::vector<double>* p) {
  if (p != nullptr) p->assign(items.size(), 0);
  if (items.empty()) return 0;
  // The items must all be beginnings of one history, as by_card() groups them. The longest then
  // contains the others' reviews, and one pass over it serves them all, where item_loss() would
  // start anew for each.
  size_t longest = 0;
  for (size_t m = 1; m < items.size(); m++)
    if (items[m].item->reviews.size() > items[longest].item->reviews.size()) longest = m;
  const std::vector<ItemReview>& r = items[longest].item->reviews;
  const size_t n = r.size();
  // The members predicted at each review of the longest: review q is
  // predicted for the member with q + 1 reviews.
  thread_local std::vector<int> first_at, next_of;
  first_at.assign(n, -1);
  next_of.assign(items.size(), -1);
  for (size_t m = 0; m < items.size(); m++) {
    // Members ending at the same review form a chain: first_at[q] is its head and next_of the
    // links, with -1 as the end. Two members of three reviews both hang from first_at[2].
    size_t q = items[m].item->reviews.size() - 1;
    next_of[m] = first_at[q];
    first_at[q] = static_cast<int>(m);
  }
  Consts c(w);
  thread_local std::vector<Memory> at;  // at[q]: the state review q is predicted from
  at.resize(n);
  thread_local std::vector<StepDeriv> derivs;  // derivs[q]: of step q, for the way back
  if (grad != nullptr) derivs.resize(n);
  Memory st = first_state(w, r.front().rating);
  double loss = 0;
  thread_local std::vector<double> dl_dp;
  dl_dp.assign(items.size(), 0);
  for (size_t q = 1; q < n; q++) {
    at[q] = st;
    if (first_at[q] >= 0) {
      double p_q = curve(c, r[q].delta_t, st.s, nullptr, nullptr);
      // The outcome is read from the longest history, which holds the same review as the member
      // that ends here.
      int y = r[q].rating > 1 ? 1 : 0;
      for (int m = first_at[q]; m >= 0; m = next_of[static_cast<size_t>(m)]) {
        const double wt = items[static_cast<size_t>(m)].weight;
        loss += wt * bce(p_q, y);
        if (p != nullptr) (*p)[static_cast<size_t>(m)] = p_q;
        double pc = std::clamp(p_q, 1e-12, 1 - 1e-12);
        dl_dp[static_cast<size_t>(m)] = pc == p_q ? -wt * (y != 0 ? 1 / p_q : -1 / (1 - p_q)) : 0;
      }
    }
    // The last review is not stepped through, since nothing is predicted after it. Derivatives are
    // kept on this pass when a gradient is wanted, so the way back need not compute the steps
    // again.
    if (q + 1 < n) st = step(w, c, st, r[q].delta_t, r[q].rating, grad != nullptr ? &derivs[q] : nullptr);
  }
  if (grad == nullptr) return loss;
  // Backwards from the last review: each prediction adds its share to the
  // adjoint of the state it was made from.
  Memory adj{0, 0};
  for (size_t q = n - 1; q >= 1; q--) {
    // adj is that of the state after step q - 1 (the one review q is predicted from).
    if (first_at[q] >= 0) {
      // Members of one chain share the same prediction, so their slopes are summed and the curve's
      // derivatives are needed once.
      double sum = 0;
      for (int m = first_at[q]; m >= 0; m = next_of[static_cast<size_t>(m)])
        sum += dl_dp[static_cast<size_t>(m)];
      double dr_ds, dr_dw20;
      curve(c, r[q].delta_t, at[q].s, &dr_ds, &dr_dw20);
      (*grad)[20] += sum * dr_dw20;
      adj.s += sum * dr_ds;
    }
    // Step q - 1 leads from at[q - 1] to at[q]. The state at[1] is the first one, with no step
    // before it, and its adjoint goes to first_state_back() after the loop.
    if (q >= 2) {
      adj = step_back(w, c, at[q - 1].d, r[q - 1].rating, derivs[q - 1], adj.s, adj.d, grad);
    }
  }
  first_state_back(w, r.front().rating, adj.s, adj.d, grad);
  return loss;
}

double cosine_rate(double initial, double t_max, long step) {
  // The closed form of the reference's recursive schedule (eta_min 0).
  constexpr double kPi = 3.14159265358979323846;
  // Falls along half a cosine: the full rate at step 0, half of it at t_max / 2 and zero at t_max.
  return initial * (1 + std::cos(kPi * static_cast<double>(step) / t_max)) / 2;
}

// Cross-entropy of the observed recall against the curve for a first stability s0, using the
// default decay because w[20] is not fitted yet. The last term pulls s0 towards the default, one
// unit of loss for 16 days, which counts for less the more reviews there are.
double init_loss(const std::vector<double>& delta_t, const std::vector<double>& recall,
                 const std::vector<double>& count, double s0, double default_s0) {
  double decay = -kDefaultWeights[20];
  double factor = std::pow(0.9, 1 / decay) - 1;
  double loss = 0;
  for (size_t i = 0; i < delta_t.size(); i++) {
    double y = std::pow(delta_t[i] / s0 * factor + 1, decay);
    loss += -(recall[i] * std::log(y) + (1 - recall[i]) * std::log(1 - y)) * count[i];
  }
  return loss + std::abs(s0 - default_s0) / 16;
}

bool smooth_and_fill(std::array<double, 5> r, std::array<bool, 5> known, const std::array<int, 5>& counts,
                     std::array<double, 4>* out) {
  // Places 1 to 4 stand for the ratings and place 0 is unused. A rating without counted reviews is
  // treated as unknown and filled in below, even if it came with a value.
  for (int g = 1; g <= 4; g++) known[g] = known[g] && counts[g] > 0;
  for (auto [lo, hi] : {std::pair{1, 2}, {2, 3}, {3, 4}, {1, 3}, {2, 4}, {1, 4}}) {
    // A better first rating should not give a shorter stability. The rating with fewer reviews
    // gives way: 3 days from 50 reviews for Again against 2 days from 10 for Hard sets Hard to 3.
    // On equal counts the lower rating moves.
    if (known[lo] && known[hi] && r[lo] > r[hi]) {
      if (counts[lo] > counts[hi])
        r[hi] = r[lo];
      else
        r[lo] = r[hi];
    }
  }
  // Two relations on a log scale link the four values: r2 = r1^w1 * r3^(1 - w1) and r3 = r2^(1 -
  // w2) * r4^w2. Each case below solves them for whatever is missing.
  const double w1 = 0.41, w2 = 0.54;
  int n = 0;
  for (int g = 1; g <= 4; g++) n += known[g] ? 1 : 0;
  auto p = [](double a, double b) { return std::pow(a, b); };
  const bool k1 = known[1], k2 = known[2], k3 = known[3], k4 = known[4];
  if (n == 0) return false;
  if (n == 1) {
    int g = k1 ? 1 : k2 ? 2 : k3 ? 3 : 4;
    // One known value scales all the defaults: a Good of 4.613, twice its default of 2.3065,
    // doubles the other three.
    double f = r[g] / kDefaultWeights[static_cast<size_t>(g - 1)];
    for (int i = 1; i <= 4; i++) r[i] = kDefaultWeights[static_cast<size_t>(i - 1)] * f;
  } else if (n == 2) {
    // Needed when r1 and r4 are known: putting one relation into the other leaves r2 and r3 as
    // weighted means of the two, with q, about 0.73, as the divisor.
    double q = w1 * (1 - w2) + w2;  // w1 + w2 - w1 w2
    if (k3 && k4) {
      r[2] = p(r[3], 1 / (1 - w2)) * p(r[4], 1 - 1 / (1 - w2));
      r[1] = p(r[2], 1 / w1) * p(r[3], 1 - 1 / w1);
    } else if (k2 && k4) {
      r[3] = p(r[2], 1 - w2) * p(r[4], w2);
      r[1] = p(r[2], 1 / w1) * p(r[3], 1 - 1 / w1);
    } else if (k2 && k3) {
      r[4] = p(r[2], 1 - 1 / w2) * p(r[3], 1 / w2);
      r[1] = p(r[2], 1 / w1) * p(r[3], 1 - 1 / w1);
    } else if (k1 && k4) {
      r[2] = p(r[1], w1 / q) * p(r[4], 1 - w1 / q);
      r[3] = p(r[1], 1 - w2 / q) * p(r[4], w2 / q);
    } else if (k1 && k3) {
      r[2] = p(r[1], w1) * p(r[3], 1 - w1);
      r[4] = p(r[2], 1 - 1 / w2) * p(r[3], 1 / w2);
    } else {
      r[3] = p(r[1], 1 - 1 / (1 - w1)) * p(r[2], 1 / (1 - w1));
      r[4] = p(r[2], 1 - 1 / w2) * p(r[3], 1 / w2);
    }
  } else if (n == 3) {
    // One value is missing and a single relation gives it. With Hard unknown, r1 = 1 and r3 = 10,
    // r2 is 10^0.59, about 3.9.
    if (!k1)
      r[1] = p(r[2], 1 / w1) * p(r[3], 1 - 1 / w1);
    else if (!k2)
      r[2] = p(r[1], w1) * p(r[3], 1 - w1);
    else if (!k3)
      r[3] = p(r[2], 1 - w2) * p(r[4], w2);
    else
      r[4] = p(r[2], 1 - 1 / w2) * p(r[3], 1 / w2);
  }
  for (int g = 1; g <= 4; g++) {
    // Some cases extrapolate with exponents above 1 or below 0 and can land far outside the range,
    // so the bounds are applied last.
    double v = std::isfinite(r[g]) ? r[g] : kDefaultWeights[static_cast<size_t>(g - 1)];
    (*out)[static_cast<size_t>(g - 1)] = std::clamp(v, kInitSMin, kInitSMax);
  }
  return true;
}

bool initial_stability(const std::vector<Item>& for_init, double average_recall, std::array<double, 4>* s0,
                       std::array<int, 5>* counts) {
  std::vector<const Item*> p;
  for (const Item& it : for_init) p.push_back(&it);
  return initial_stability(p, average_recall, s0, counts);
}

bool initial_stability(const std::vector<const Item*>& for_init, double average_recall,
                       std::array<double, 4>* s0, std::array<int, 5>* counts) {
  // first rating -> delta_t of the first long-term review -> (passed, seen)
  std::map<int, std::map<int, std::pair<double, double>>> groups;
  for (const Item* item : for_init) {
    const Item& it = *item;
    // After a second long wait the recall no longer shows the first stability alone. build_items()
    // yields at most one item of this kind per card, so no card counts twice.
    if (it.long_term_count() != 1) continue;
    int g = it.reviews.front().rating;
    for (const ItemReview& r : it.reviews)
      if (r.delta_t > 0) {
        auto& cell = groups[g][r.delta_t];
        cell.first += r.rating > 1 ? 1 : 0;
        cell.second += 1;
        break;
      }
  }
  counts->fill(0);
  std::array<double, 5> found{};
  std::array<bool, 5> known{};
  for (const auto& [g, cells] : groups) {
    std::vector<double> dt, recall, count;
    for (const auto& [t, cell] : cells) {
      dt.push_back(t);
      count.push_back(cell.second);
      // Laplace smoothing towards the average recall.
      recall.push_back((cell.first + average_recall) / (cell.second + 1));
      (*counts)[static_cast<size_t>(g)] += static_cast<int>(cell.second);
    }
    double default_s0 = kDefaultWeights[static_cast<size_t>(g - 1)];
    double low = kInitSMin, high = kInitSMax, best = default_s0;
    // A ternary search: each round drops the outer third next to the worse of two inner points,
    // which relies on the loss having one low point. The limit on rounds ends it where rounding
    // keeps the gap from shrinking further.
    for (int iter = 0; high - low > 2.220446049250313e-16 && iter < 1000; iter++) {
      double m1 = low + (high - low) / 3, m2 = high - (high - low) / 3;
      if (init_loss(dt, recall, count, m1, default_s0) < init_loss(dt, recall, count, m2, default_s0))
        high = m2;
      else
        low = m1;
      best = (high + low) / 2;
    }
    found[static_cast<size_t>(g)] = best;
    known[static_cast<size_t>(g)] = true;
  }
  return smooth_and_fill(found, known, *counts, s0);
}

// Splits the items by first rating and first long wait, and decides for each group whether it
// serves the first stabilities, the training or neither. Both lists hold pointers into the
// caller's items, which must outlive them.
void prepare(const std::vector<const Item*>& items, std::vector<const Item*>* for_init,
             std::vector<const Item*>* train) {
  // first rating -> delta_t -> the items for the initial stabilities
  std::map<int, std::map<int, std::vector<const Item*>>> groups;
  for (const Item* it : items)
    if (it->long_term_count() == 1)
      groups[it->reviews.front().rating][first_long_term_delta(*it)].push_back(it);
  for_init->clear();
  std::array<std::set<int>, 5> removed;
  for (auto& [g, by_delta] : groups) {
    std::vector<std::pair<int, std::vector<const Item*>*>> sub;
    size_t total = 0;
    for (auto& [t, v] : by_delta) {
      sub.push_back({t, &v});
      total += v.size();
    }
    // Smallest groups first, shorter delays first among equals; the
    // smallest, up to a twentieth of all (20 at least), are left out.
    std::sort(sub.begin(), sub.end(), [](const auto& a, const auto& b) {
      return a.second->size() != b.second->size() ? a.second->size() < b.second->size() : a.first < b.first;
    });
    size_t gone = 0;
    for (const auto& [t, v] : sub) {
      // With 600 items the limit is 30: groups of 5, 10 and 14 add up to 29 and are dropped, and
      // the next one, of 20, passes it. As sizes only grow from there, the groups after it pass
      // too.
      if (gone + v->size() >= std::max<size_t>(20, total / 20)) {
        // A group past the limit still needs 6 items and a wait of at most 100 days, or 365 after
        // a first Easy. Otherwise it is removed from training as well.
        if (v->size() >= 6 && t <= (g != 4 ? 100 : 365)) {
          for (const Item* it : *v) for_init->push_back(it);
        } else {
          removed[static_cast<size_t>(g)].insert(t);
        }
      } else {
        gone += v->size();
        removed[static_cast<size_t>(g)].insert(t);
      }
    }
  }
  train->clear();
  for (const Item* it : items) {
    int g = it->reviews.front().rating;
    // Removal reaches beyond the groups counted above: longer items with the same first rating and
    // first long wait go too. Items without a long wait stay, and the order in time is kept.
    if (it->long_term_count() == 0 || removed[static_cast<size_t>(g)].count(first_long_term_delta(*it)) == 0)
      train->push_back(it);
  }
}

}  // namespace fit_detail

using namespace fit_detail;

namespace {

// The items grouped by card, groups in the order of their first item, each
// in the order given; an item of no card alone.
std::vector<std::vector<WeightedItem>> by_card(const WeightedItem* begin, const WeightedItem* end) {
  std::vector<std::vector<WeightedItem>> groups;
  std::unordered_map<int32_t, size_t> index;
  for (const WeightedItem* it = begin; it != end; ++it) {
    if (it->item->card < 0) {
      groups.push_back({*it});
      continue;
    }
    // The map holds each card's place in groups. try_emplace leaves a known card's place alone, so
    // the new number is used only when a group is about to be added.
    auto [pos, fresh] = index.try_emplace(it->item->card, groups.size());
    if (fresh) groups.emplace_back();
    groups[pos->second].push_back(*it);
  }
  return groups;
}

// The recall w predicts for each item, in their order.
std::vector<double> predict_all(const std::vector<const Item*>& items, const Weights& w) {
  std::vector<WeightedItem> weighted;
  for (const Item* it : items) weighted.push_back({it, 1});
  std::vector<std::vector<WeightedItem>> groups = by_card(weighted.data(), weighted.data() + weighted.size());
  // Grouping by card changes the order, and keying by item pointer restores it, so that
  // metrics_of() can pair predictions with items by place.
  std::unordered_map<const Item*, double> p;
  std::vector<double> group_p;
  for (const auto& g : groups) {
    prefix_loss(g, w, nullptr, &group_p);
    for (size_t m = 0; m < g.size(); m++) p[g[m].item] = group_p[m];
  }
  std::vector<double> out;
  for (const Item* it : items) out.push_back(p[it]);
  return out;
}

// Fits in stages, each of which can be the last: the defaults, then the first stabilities, then
// Adam over all the weights. *result is set as each stage is reached, so an early return reports
// the right one.
Weights fit_items(const std::vector<const Item*>& items, const FitOptions& o, FitResult* result) {
  FitResult dummy;
  if (result == nullptr) result = &dummy;
  *result = FitResult::Defaults;
  std::vector<const Item*> for_init, train;
  prepare(items, &for_init, &train);
  if (train.size() < 8) return kDefaultWeights;
  double passed = 0;
  for (const Item* it : train) passed += label(*it);
  double average_recall = passed / static_cast<double>(train.size());
  std::array<double, 4> s0;
  std::array<int, 5> counts;
  if (!initial_stability(for_init, average_recall, &s0, &counts)) {
    *result = FitResult::NoFirstStability;
    return kDefaultWeights;
  }
  Weights w = kDefaultWeights;
  std::copy(s0.begin(), s0.end(), w.begin());
  *result = FitResult::Initialized;
  // With nothing to train on beyond the items already used for the first stabilities, or with
  // fewer than 64, the other weights stay at their defaults.
  if (train.size() == for_init.size() || train.size() < 64) return w;
  *result = FitResult::Fitted;

  // Newer reviews weigh more: 0.25 for the oldest up to 1 for the newest.
  std::vector<WeightedItem> data;
  double span = std::max(static_cast<double>(train.size()) - 1, 1.0);
  for (size_t i = 0; i < train.size(); i++) {
    // The item's place in time from 0 to 1, taken before the sort by length below. The cube keeps
    // the older half low: the middle item weighs 0.25 + 0.75 / 8, about 0.34.
    double x = static_cast<double>(i) / span;
    if (train[i]->reviews.size() <= o.max_reviews) data.push_back({train[i], 0.25 + 0.75 * x * x * x});
  }
  // Puts histories of like length into the same batch. The sort is stable, so equal lengths stay
  // in time order.
  std::stable_sort(data.begin(), data.end(), [](const WeightedItem& a, const WeightedItem& b) {
    return a.item->reviews.size() < b.item->reviews.size();
  });
  const size_t total = data.size(), bs = static_cast<size_t>(std::max(1, o.batch_size));
  const std::vector<std::vector<WeightedItem>> all_cards = by_card(data.data(), data.data() + data.size());
  // A batch is known by its start in data. Shuffling reorders whole batches between epochs while
  // their members stay the same; the last may be short.
  std::vector<size_t> batches;
  for (size_t at = 0; at < total; at += bs) batches.push_back(at);
  // The reference's schedule length: one step more per epoch than full batches.
  const size_t iterations = (total / bs + 1) * static_cast<size_t>(o.epochs);
  // With 1024 items, batches of 512 and 5 epochs the schedule has 15 steps but 10 are taken, so
  // the rate ends above zero.
  const double t_max = static_cast<double>(iterations);
  const Weights init = w;
  Weights m{}, v{}, best = w;
  double best_loss = INFINITY;
  const double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  long steps = 0, done = 0;
  Shuffle shuffle{o.seed};
  for (int epoch = 0; epoch < o.epochs; epoch++) {
    shuffle.apply(&batches);
    for (size_t start : batches) {
      size_t end = std::min(start + bs, total);
      Weights grad{};
      // The batch's items of one card in one pass over its history.
      for (const auto& g : by_card(data.data() + start, data.data() + end)) prefix_loss(g, w, &grad);
      // Each batch carries its share of the penalty, so that the shares of an epoch add up to
      // gamma once.
      penalty(w, init, o.gamma * static_cast<double>(end - start) / static_cast<double>(total), &grad);
      if (!o.short_term) {
        // With these gradients at zero, both Adam averages stay zero and the update is zero, which
        // keeps the first stabilities and the same-day weights where they started.
        for (size_t i : {0, 1, 2, 3, 17, 18, 19}) grad[i] = 0;
      }
      double lr = cosine_rate(o.learning_rate, t_max, steps);
      steps++;
      // Corrects averages that start at zero. At the first step m is 0.1 * grad and c1 is 0.1, so
      // each weight moves by about the learning rate, whatever the size of its gradient.
      double c1 = 1 - std::pow(beta1, static_cast<double>(steps)),
             c2 = 1 - std::pow(beta2, static_cast<double>(steps));
      for (size_t i = 0; i < kParamCount; i++) {
        m[i] = beta1 * m[i] + (1 - beta1) * grad[i];
        v[i] = beta2 * v[i] + (1 - beta2) * grad[i] * grad[i];
        w[i] -= lr * (m[i] / c1) / (std::sqrt(v[i] / c2) + eps);
      }
      // Done before the weights are used again: w[20] at 0.1 or more, for one, keeps the 1 / decay
      // of Consts finite.
      w = clip_weights(w, o.relearning_steps, o.short_term);
      done += static_cast<long>(end - start);
      if (o.progress) o.progress(done, static_cast<long>(total) * o.epochs);
    }
    // The epoch's loss over all items (the penalty counted once in all).
    double loss = penalty(w, init, o.gamma, nullptr);
    for (const auto& g : all_cards) loss += prefix_loss(g, w, nullptr);
    loss /= static_cast<double>(total);
    // A later epoch can be worse, so the best one is kept. A loss that is NaN fails the comparison
    // and cannot replace it.
    if (loss < best_loss) {
      best_loss = loss;
      best = w;
    }
  }
  // Training moves the first stabilities freely within their bounds, so they are put in order once
  // more. Ratings with a zero in counts are derived again from the others.
  std::array<double, 5> found{};
  std::array<bool, 5> known{};
  for (int g = 1; g <= 4; g++) {
    found[static_cast<size_t>(g)] = best[static_cast<size_t>(g - 1)];
    known[static_cast<size_t>(g)] = true;
  }
  std::array<double, 4> smoothed;
  if (smooth_and_fill(found, known, counts, &smoothed))
    std::copy(smoothed.begin(), smoothed.end(), best.begin());
  return best;
}

}  // namespace

Weights fit_weights(const std::vector<Item>& items, const FitOptions& o, FitResult* result) {
  std::vector<const Item*> p;
  for (const Item& it : items) p.push_back(&it);
  return fit_items(p, o, result);
}

// Scores w on the very items given. For weights fitted to these items that flatters them;
// evaluate_time_series() tests on later items instead.
Metrics evaluate(const std::vector<Item>& items, const Weights& w) {
  std::vector<const Item*> ptrs;
  for (const Item& it : items) ptrs.push_back(&it);
  return metrics_of(ptrs, predict_all(ptrs, w));
}

namespace {

// The test part of fold k: [begin, end) of the items.
std::pair<size_t, size_t> fold_test(size_t n, size_t k) {
  // Of six segments the first is never tested, and the last fold takes the remainder. With 20
  // items the folds test 3 to 5, 6 to 8, 9 to 11, 12 to 14 and 15 to 19.
  size_t seg = n / 6;
  return {(k + 1) * seg, k == 4 ? n : (k + 2) * seg};
}

Metrics score_ahead(const std::vector<Item>& items, const std::vector<Weights>& folds) {
  std::vector<const Item*> tested;
  std::vector<double> p;
  // The predictions of all folds are pooled and scored together, so they share the bins; the
  // result is not a mean of five scores. The folds must come from the same items in the same
  // order.
  for (size_t k = 0; k < 5 && k < folds.size(); k++) {
    auto [begin, end] = fold_test(items.size(), k);
    std::vector<const Item*> part;
    for (size_t i = begin; i < end; i++) part.push_back(&items[i]);
    std::vector<double> fold_p = predict_all(part, folds[k]);
    tested.insert(tested.end(), part.begin(), part.end());
    p.insert(p.end(), fold_p.begin(), fold_p.end());
  }
  return metrics_of(tested, p);
}

}  // namespace

Metrics evaluate_ahead(const std::vector<Item>& items, const std::vector<Weights>& folds) {
  // Fewer than six items leave segments of zero length, so the metrics stay at their initial
  // values.
  return items.size() / 6 == 0 ? Metrics{} : score_ahead(items, folds);
}

SplitEvaluation evaluate_time_series(const std::vector<Item>& items, const FitOptions& options,
                                     std::vector<Weights>* folds_out) {
  SplitEvaluation out;
  const size_t n = items.size();
  if (n / 6 == 0) return out;
  std::vector<Weights> folds;
  // Progress over the five fits: each fit's items count in proportion.
  long before = 0, all = 0;
  // The training parts grow from fold to fold: with 20 items they are 3, 6, 9, 12 and 15, so `all`
  // is 45 and the last fit makes up a third of the progress.
  for (size_t k = 0; k < 5; k++) all += static_cast<long>(fold_test(n, k).first);
  for (size_t k = 0; k < 5; k++) {
    // Each fold trains on what came before its test segment, so no prediction rests on reviews
    // from its own future.
    size_t train_end = fold_test(n, k).first;
    std::vector<const Item*> train;
    for (size_t i = 0; i < train_end; i++) train.push_back(&items[i]);
    FitOptions o = options;
    if (options.progress) {
      long share = static_cast<long>(train_end);
      // Turns a fit's own count into its share of the whole. `before` is captured by reference,
      // which works because the fit runs to its end before the loop moves it on.
      o.progress = [&, share](long done, long total) {
        options.progress(before + (total > 0 ? done * share / total : share), all);
      };
    }
    folds.push_back(fit_items(train, o, nullptr));
    before += static_cast<long>(train_end);
  }
  out.fitted = score_ahead(items, folds);
  // The defaults are scored on the same test segments, which makes the two results comparable.
  out.defaults = score_ahead(items, std::vector<Weights>(5, kDefaultWeights));
  if (folds_out != nullptr) *folds_out = folds;
  return out;
}

}  // namespace fsrs
