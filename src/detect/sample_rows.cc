// Feeding rows to a sampler in batches: the rows of a batch are handed out
// field by field, so that one field's values are sampled together (its
// distinct-value lookups overlap).
//
// Two threads: the reading thread reads a batch, packs the values of the
// second thread's fields into a ring (PackedValues), hands them over and
// samples the other fields itself; the second thread samples its fields of
// the same batches, a few batches behind if need be. The rows themselves
// never leave the reading thread: read on the other core, every line of
// them would cross between the cores twice per batch (there to be read,
// back to be rewritten), which made reading and sampling both several
// times slower. Which fields go to the second thread follows what each field
// costs, measured as it goes (reading counting on the reading thread's
// side), so that both threads are about equally busy.
//
// Why fixed shares and a ring rather than sharing out each batch's fields
// anew: that makes one thread wait for the other at every batch, thousands
// of times a second, and each wait put the thread to sleep, left its core to
// other work and woke it up to a cache other work had filled; the second
// thread then cost far more CPU than it saved. A field that changed threads
// from one batch to the next also took its table's cached lines along. With
// a ring of batches a thread waits only when it is a whole ring ahead of the
// other.
//
// Order: a field is sampled by one thread at a time, batch after batch, so
// it sees its values in input order and the results do not depend on the
// threads. A field moves to the second thread before the batch that is
// handed over next (the reading thread has sampled the earlier ones); it
// moves back only after the second thread has finished every batch handed
// over.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "detect/sampler.h"

namespace ostcli::detect {

namespace {
using Clock = std::chrono::steady_clock;
int64_t nanosSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}
}  // namespace

// Rows of one batch and their values, grouped by field.
class BatchSampling {
 public:
  struct Column {
    FieldSampler* field;
    size_t pos;  // of the field in the sampler
    std::vector<const readers::Value*> values;
  };
  struct Batch {
    std::vector<readers::Row> rows;
    size_t n = 0;
    std::vector<Column> columns;
    size_t used_columns = 0;
  };

  // Groups rows by field into b's columns; may create field samplers.
  static void distribute(Sampler* s, const readers::Row* rows, size_t n, Batch* b) {
    for (size_t c = 0; c < b->used_columns; ++c) b->columns[c].values.clear();
    b->used_columns = 0;
    // Column of each field sampler in this batch, by field position.
    std::vector<size_t>& slot = s->batch_slot_;
    for (size_t r = 0; r < n; ++r) {
      ++s->count_;
      size_t cursor = 0;
      for (const readers::Member& m : rows[r]) {
        FieldSampler* f = s->lookup(m.name, &cursor);
        size_t pos = cursor - 1;  // lookup leaves the cursor after the field
        if (slot.size() < s->fields_.size()) slot.resize(s->fields_.size(), SIZE_MAX);
        if (slot[pos] == SIZE_MAX) {
          if (b->used_columns == b->columns.size()) b->columns.emplace_back();
          Column& col = b->columns[b->used_columns];
          col.field = f;
          col.pos = pos;
          slot[pos] = b->used_columns++;
        }
        b->columns[slot[pos]].values.push_back(&m.value);
      }
    }
    std::fill(slot.begin(), slot.end(), SIZE_MAX);
  }

  static void sample(Column* c) { c->field->SampleMany(c->values.data(), c->values.size()); }
};

void Sampler::SampleBatch(const readers::Row* rows, size_t n) {
  // A batch borrows rows by pointer only for the length of this call.
  BatchSampling::Batch b;
  BatchSampling::distribute(this, rows, n, &b);
  for (size_t c = 0; c < b.used_columns; ++c) BatchSampling::sample(&b.columns[c]);
}

namespace {

using Batch = BatchSampling::Batch;
using Column = BatchSampling::Column;

// A batch has at least kMinBatchRows rows (each field's values are sampled
// together, a call per field and batch), then more while it has fewer than
// kBatchValues values, up to kMaxBatchRows: its rows stay in the core's
// cache while they are gone through once per field, and narrow rows do not
// make batches so cheap that handing them over costs as much as sampling.
constexpr size_t kMinBatchRows = 128;
constexpr size_t kBatchValues = 1536;
constexpr size_t kMaxBatchRows = 1024;
// Batches packed ahead of the second thread at most: enough to absorb the
// ups and downs of single batches (a table growing, a thread preempted),
// few enough that the packed values stay in the cache the cores share.
constexpr uint64_t kRing = 16;
// Batches between two reviews of the shares.
constexpr uint64_t kReviewEvery = 32;

// Reads a batch of rows into b; false when none was read.
bool fill(readers::RowReader* reader, Batch* b, bool* ended) {
  b->n = 0;
  size_t values = 0;
  while (b->n < kMinBatchRows || (b->n < kMaxBatchRows && values < kBatchValues)) {
    if (b->n == b->rows.size()) b->rows.emplace_back();
    if (!reader->Row(&b->rows[b->n])) {
      *ended = true;
      break;
    }
    values += b->rows[b->n].size();
    ++b->n;
  }
  return b->n > 0;
}

// The second thread's share of one batch: the packed values of its fields.
struct SharedBatch {
  struct Column {
    FieldSampler* field;
    size_t pos;  // of the field in the sampler
    PackedValues values;
    int64_t nanos = 0;  // spent sampling them
  };
  std::vector<Column> columns;
  size_t used_columns = 0;
};

// Which fields the second thread samples. Used by the reading thread only.
class Shares {
 public:
  bool shared(size_t pos) const { return pos < fields_.size() && fields_[pos].shared; }

  // Adds the time spent reading a batch (and grouping and packing it).
  void AccountRead(int64_t nanos) { read_.spent += nanos; }
  // Adds the time spent sampling a field's values of a batch.
  void AccountField(size_t pos, int64_t nanos) {
    if (pos >= fields_.size()) fields_.resize(pos + 1);
    fields_[pos].spent += nanos;
  }

  // Shares the fields out anew by what they cost lately, if that evens the
  // threads out by more than a little (a move costs: the field's cached
  // state goes over to the other core). Returns true when a field leaves
  // the second thread.
  bool Review() {
    read_.settle();
    for (Field& f : fields_) f.settle();
    // The busier thread's time, now and as the fields would be shared out
    // dearest first, each to the less busy thread.
    double mine = read_.cost, theirs = 0;
    for (const Field& f : fields_) (f.shared ? theirs : mine) += f.cost;
    double now = std::max(mine, theirs);
    std::vector<size_t> order(fields_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return fields_[a].cost > fields_[b].cost; });
    std::vector<bool> next(fields_.size());
    mine = read_.cost;
    theirs = 0;
    for (size_t pos : order) {
      next[pos] = theirs < mine;
      (next[pos] ? theirs : mine) += fields_[pos].cost;
    }
    if (std::max(mine, theirs) > now * 0.95) return false;
    bool back = false;
    for (size_t pos = 0; pos < fields_.size(); ++pos) {
      back |= fields_[pos].shared && !next[pos];
      fields_[pos].shared = next[pos];
    }
    return back;
  }

 private:
  struct Field {
    double cost = 0;    // nanoseconds per review period, smoothed
    int64_t spent = 0;  // since the last review
    bool shared = false;
    // Halfway between the previous cost and the latest, so that a period
    // in which a thread was preempted does not swing the shares at once.
    void settle() {
      cost = (cost + static_cast<double>(spent)) / 2;
      spent = 0;
    }
  };
  Field read_;
  std::vector<Field> fields_;  // by field position
};

// Waits until a differs from old and returns its new value. Spins for a
// while first: the other thread usually moves on within microseconds, while
// a thread put to sleep costs a wake-up (a system call, and on a virtual
// machine often a halted virtual CPU to restart) and may come back to a
// cache that other work has filled.
uint64_t awaitChange(const std::atomic<uint64_t>& a, uint64_t old) {
  constexpr auto kSpin = std::chrono::microseconds(50);
  Clock::time_point until = Clock::now() + kSpin;
  do {
    for (int i = 0; i < 16; ++i) {
      uint64_t v = a.load(std::memory_order_acquire);
      if (v != old) return v;
      _mm_pause();
    }
  } while (Clock::now() < until);
  a.wait(old, std::memory_order_acquire);
  return a.load(std::memory_order_acquire);
}

// The second thread: samples the packed columns of each batch handed over,
// in order.
class Helper {
 public:
  explicit Helper(std::array<SharedBatch, kRing>* ring) : ring_(ring), thread_([this] { loop(); }) {}
  ~Helper() { stop(); }

  // Hands over the batches before `batches` (those not handed over yet).
  void Publish(uint64_t batches) {
    published_.store(batches, std::memory_order_release);
    published_.notify_one();
  }
  // Returns once the helper has finished the batches before `batches`.
  void WaitDone(uint64_t batches) {
    for (uint64_t d = done_.load(std::memory_order_acquire); d < batches;) d = awaitChange(done_, d);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Lets the helper finish the batches handed over and ends it. An
  // exception of the helper's share (memory running out) is thrown here, on
  // the caller's thread, where the front end reports it; thrown on the
  // helper's thread it would end the process.
  void Finish() {
    stop();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  // Set in published_ once nothing more will be handed over.
  static constexpr uint64_t kEnded = uint64_t{1} << 63;

  void stop() {
    if (!thread_.joinable()) return;
    published_.fetch_or(kEnded, std::memory_order_release);
    published_.notify_one();
    thread_.join();
  }

  void loop() {
    uint64_t published = 0;
    for (uint64_t j = 0;; ++j) {
      while ((published & ~kEnded) <= j) {
        if (published & kEnded) return;
        published = awaitChange(published_, published);
      }
      SharedBatch& b = (*ring_)[j % kRing];
      // After a failure the batches are only let go, so that the reading
      // thread never waits for them.
      if (!failure_) {
        try {
          for (size_t c = 0; c < b.used_columns; ++c) {
            SharedBatch::Column& col = b.columns[c];
            Clock::time_point start = Clock::now();
            col.field->SamplePacked(col.values);
            col.nanos = nanosSince(start);
          }
        } catch (...) {
          failure_ = std::current_exception();
          failed_.store(true, std::memory_order_release);
        }
      }
      done_.store(j + 1, std::memory_order_release);
      done_.notify_one();
    }
  }

  std::array<SharedBatch, kRing>* ring_;
  // Each written by one thread and polled by the other: on lines of their
  // own, so that neither write disturbs the other's reads.
  alignas(64) std::atomic<uint64_t> published_{0};  // batches handed over, | kEnded at the end
  alignas(64) std::atomic<uint64_t> done_{0};       // batches finished
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;  // the helper's, until Finish
  std::thread thread_;
};

}  // namespace

Status SampleRows(readers::RowReader* reader, Sampler* sampler, SampleOptions options) {
  int64_t rows = 0;
  bool ended = false;
  Batch batch;  // the rows never leave the reading thread
  std::array<SharedBatch, kRing> ring;
  Shares shares;
  std::unique_ptr<Helper> helper;  // after the ring: ends before the ring goes

  for (uint64_t k = 0; !ended; ++k) {
    SharedBatch* shared = &ring[k % kRing];
    if (helper) {
      if (helper->failed()) break;
      if (k >= kRing) {
        helper->WaitDone(k - kRing + 1);  // the batch that used the same place
        for (size_t c = 0; c < shared->used_columns; ++c) {
          shares.AccountField(shared->columns[c].pos, shared->columns[c].nanos);
        }
      }
    }
    Clock::time_point start = Clock::now();
    if (!fill(reader, &batch, &ended)) break;
    BatchSampling::distribute(sampler, batch.rows.data(), batch.n, &batch);
    rows += static_cast<int64_t>(batch.n);
    // Small inputs (one batch) are not worth a thread.
    if (!helper && options.threads > 1 && !ended) helper = std::make_unique<Helper>(&ring);
    if (!helper) {
      for (size_t c = 0; c < batch.used_columns; ++c) BatchSampling::sample(&batch.columns[c]);
      continue;
    }
    // Early and then at regular intervals: a short input should not be read
    // on one thread for lack of a review.
    bool review = k % kReviewEvery == 0 || (k & (k - 1)) == 0;
    if (k >= 2 && review && shares.Review()) helper->WaitDone(k);
    shared->used_columns = 0;
    for (size_t c = 0; c < batch.used_columns; ++c) {
      const Column& col = batch.columns[c];
      if (!shares.shared(col.pos)) continue;
      if (shared->used_columns == shared->columns.size()) shared->columns.emplace_back();
      SharedBatch::Column& packed = shared->columns[shared->used_columns++];
      packed.field = col.field;
      packed.pos = col.pos;
      packed.values.Clear();
      for (const readers::Value* v : col.values) packed.values.Add(*v);
    }
    shares.AccountRead(nanosSince(start));
    helper->Publish(k + 1);
    for (size_t c = 0; c < batch.used_columns; ++c) {
      Column* col = &batch.columns[c];
      if (shares.shared(col->pos)) continue;
      Clock::time_point sampling = Clock::now();
      BatchSampling::sample(col);
      shares.AccountField(col->pos, nanosSince(sampling));
    }
  }
  if (helper) helper->Finish();
  Status st = reader->Err();
  if (!st.ok()) return Error::Wrap("failed on row " + std::to_string(rows), st.error());
  return Ok();
}

}  // namespace ostcli::detect
