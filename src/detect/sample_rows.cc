// Feeding rows to a sampler in batches: the rows of a batch are handed out
// field by field, so that one field's values are sampled together (its
// distinct-value lookups overlap) and so that a second thread can take some
// fields of a batch while the reading thread reads the next batch.
//
// Order: a batch is sampled completely before the next one is handed out,
// and a field of a batch is sampled by one thread, so every field sees its
// values in input order and the results do not depend on the threads.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "detect/sampler.h"

namespace ostcli::detect {

// Rows of one batch and their values, grouped by field.
class BatchSampling {
 public:
  // Past this many distinct values a field's table no longer fits in a
  // core's cache.
  static constexpr int64_t kManyDistinct = 8192;
  struct Column {
    FieldSampler* field;
    std::vector<const readers::Value*> values;
    size_t bytes;  // a rough cost, to hand out the dearest columns first
  };
  struct Batch {
    std::vector<readers::Row> rows;
    size_t n = 0;
    std::vector<Column> columns;
    size_t used_columns = 0;
  };

  // Groups rows by field into b's columns; may create field samplers.
  static void distribute(Sampler* s, const readers::Row* rows, size_t n, Batch* b) {
    for (size_t c = 0; c < b->used_columns; ++c) {
      b->columns[c].values.clear();
      b->columns[c].bytes = 0;
    }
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
          slot[pos] = b->used_columns++;
        }
        Column& col = b->columns[slot[pos]];
        col.values.push_back(&m.value);
        const readers::Value& v = m.value;
        col.bytes += (v.is_text() || v.is_number()) ? v.text().size() + 8 : 32;
      }
    }
    std::fill(slot.begin(), slot.end(), SIZE_MAX);
  }

  // Puts the dearest columns first, for two threads to share. A field with
  // many distinct values costs a cache miss or two per value in its table,
  // whatever the length of its texts. REQUIRES: no thread is sampling (the
  // tables' sizes are read).
  static void order(Batch* b) {
    for (size_t c = 0; c < b->used_columns; ++c) {
      Column& col = b->columns[c];
      if (col.field->distinct() > kManyDistinct) col.bytes += col.values.size() * 64;
    }
    std::sort(b->columns.begin(), b->columns.begin() + static_cast<ptrdiff_t>(b->used_columns),
              [](const Column& a, const Column& c) { return a.bytes > c.bytes; });
  }

  static void sampleColumn(Column* c) { c->field->SampleMany(c->values.data(), c->values.size()); }
};

namespace {

// Small enough that a batch's rows stay in the core's cache while they are
// gone through once per field.
constexpr size_t kBatchRows = 128;

// Reads up to kBatchRows rows into b; false when none was read.
bool fill(readers::RowReader* reader, BatchSampling::Batch* b, bool* ended) {
  if (b->rows.size() < kBatchRows) b->rows.resize(kBatchRows);
  b->n = 0;
  while (b->n < kBatchRows) {
    if (!reader->Row(&b->rows[b->n])) {
      *ended = true;
      break;
    }
    ++b->n;
  }
  return b->n > 0;
}

// The second thread: takes columns of the published batch until none is
// left, then waits for the next batch.
class Helper {
 public:
  Helper() : thread_([this] { loop(); }) {}
  ~Helper() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Shares b's columns with the helper.
  // REQUIRES: Finish returned for the previous batch.
  void Publish(BatchSampling::Batch* b) {
    next_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> l(mu_);
      batch_ = b;
      ++generation_;
    }
    cv_.notify_all();
  }

  // The caller's share: takes columns until none is left, then waits until
  // the helper has left the batch (so that its columns are done and it
  // claims nothing from the next one). An exception of the helper's share
  // (memory running out) is thrown here, on the caller's thread, where the
  // front end reports it; thrown on the helper's thread it would end the
  // process.
  void Finish() {
    work(batch_);
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return helper_done_ == generation_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void work(BatchSampling::Batch* b) {
    for (;;) {
      size_t c = next_.fetch_add(1, std::memory_order_relaxed);
      if (c >= b->used_columns) return;
      BatchSampling::sampleColumn(&b->columns[c]);
    }
  }

  void loop() {
    for (;;) {
      BatchSampling::Batch* b;
      uint64_t gen;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || generation_ != helper_done_; });
        if (stop_) return;
        gen = generation_;
        b = batch_;
      }
      std::exception_ptr failure;
      try {
        work(b);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        helper_done_ = gen;
        if (failure && !failure_) failure_ = failure;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  BatchSampling::Batch* batch_ = nullptr;
  uint64_t generation_ = 0;   // batches published
  uint64_t helper_done_ = 0;  // batches the helper has left
  bool stop_ = false;
  std::exception_ptr failure_;  // of the helper's share, until Finish
  std::atomic<size_t> next_{0};
  std::thread thread_;
};

}  // namespace

void Sampler::SampleBatch(const readers::Row* rows, size_t n) {
  // A batch borrows rows by pointer only for the length of this call.
  BatchSampling::Batch b;
  BatchSampling::distribute(this, rows, n, &b);
  for (size_t c = 0; c < b.used_columns; ++c) BatchSampling::sampleColumn(&b.columns[c]);
}

Status SampleRows(readers::RowReader* reader, Sampler* sampler, SampleOptions options) {
  int64_t rows = 0;
  bool ended = false;
  BatchSampling::Batch batches[2];
  BatchSampling::Batch* cur = &batches[0];
  BatchSampling::Batch* next = &batches[1];
  std::unique_ptr<Helper> helper;

  if (fill(reader, cur, &ended)) {
    BatchSampling::distribute(sampler, cur->rows.data(), cur->n, cur);
    rows += static_cast<int64_t>(cur->n);
    // Small inputs (one batch) are not worth a thread.
    if (options.threads > 1 && !ended) helper = std::make_unique<Helper>();
    for (;;) {
      if (helper) {
        BatchSampling::order(cur);  // both threads are done with the previous batch
        helper->Publish(cur);
      }
      bool more = !ended && fill(reader, next, &ended);
      if (more) {
        BatchSampling::distribute(sampler, next->rows.data(), next->n, next);
        rows += static_cast<int64_t>(next->n);
      }
      if (helper) {
        helper->Finish();
      } else {
        for (size_t c = 0; c < cur->used_columns; ++c) BatchSampling::sampleColumn(&cur->columns[c]);
      }
      if (!more) break;
      std::swap(cur, next);
    }
  }
  Status st = reader->Err();
  if (!st.ok()) return Error::Wrap("failed on row " + std::to_string(rows), st.error());
  return Ok();
}

}  // namespace ostcli::detect
