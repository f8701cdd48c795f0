// The C face of Client (quarvel/client.h). Every entry point is noexcept: what the C++
// side throws, allocation failures included, becomes a status and an error here, and
// results are values the caller frees through this file's functions.

#include "quarvel/client.h"

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "c_api_options.hpp"
#include "quarvel/client/client.hpp"

// The object behind every quarvel_error* given to C: a status and its message. The caller owns it
// until quarvel_error_free, except for the shared out-of-memory object, which is never deleted.
struct quarvel_error {
  quarvel_status code;
  std::string message;
};

// Opaque handle owning the C++ Client; quarvel_client_close deletes it, which destroys the client.
// Every entry point treats a handle whose client is empty the same as a NULL handle.
struct quarvel_client {
  std::unique_ptr<quarvel::client::Client> client;
};

// Opaque handle for a client still opening. quarvel_opening_poll moves the finished Client into a
// new quarvel_client, and quarvel_opening_free deletes this handle.
struct quarvel_opening {
  std::unique_ptr<quarvel::client::OpeningClient> opening;
};

namespace {

using quarvel::client::Client;
using quarvel::client::ClientError;
using quarvel::client::ClientOptions;
using quarvel::client::RecordKey;
using quarvel::client::RecordResult;

// Handed out when not even an error can be allocated; quarvel_error_free leaves it alone.
// The message is short enough to live inside the string object, so it is initialized at
// compile time and usable whenever the library is called, even from a static initializer.
// clang cannot evaluate libstdc++ 12's inline string at compile time (it reads the union's
// inactive member), so there (the fuzz build) the object is initialized when the library
// is loaded instead.
#if defined(__clang__)
quarvel_error out_of_memory_error{QUARVEL_ERR_OUT_OF_MEMORY, "out of memory"};
#else
// Being one static object, its address is what quarvel_error_free compares against, so handing it
// out any number of times never leads to a delete.
constinit quarvel_error out_of_memory_error{QUARVEL_ERR_OUT_OF_MEMORY, "out of memory"};
#endif

// Never returns null and never throws. An out-of-memory status, or a failure to allocate either
// the object or its message copy, gives the shared static error instead. Such a fallback carries
// QUARVEL_ERR_OUT_OF_MEMORY as its code, not the code asked for.
quarvel_error* new_error(quarvel_status code, std::string_view message) noexcept {
  if (code == QUARVEL_ERR_OUT_OF_MEMORY) return &out_of_memory_error;
  try {
    return new quarvel_error{code, std::string(message)};
  } catch (...) {
    return &out_of_memory_error;
  }
}

// Lets a unique_ptr hold a quarvel_error and release it through quarvel_error_free, which skips
// the static out-of-memory error.
struct ErrorFree {
  void operator()(quarvel_error* e) const noexcept { quarvel_error_free(e); }
};
using ErrorPtr = std::unique_ptr<quarvel_error, ErrorFree>;

// Writes a new error to *err only when the caller passed somewhere to put it, and returns the code
// either way, so an entry point can end with `return fail(...)`.
quarvel_status fail(quarvel_error** err, quarvel_status code, std::string_view message) noexcept {
  if (err != nullptr) *err = new_error(code, message);
  return code;
}

// One C status for each ClientError kind. The final return covers a value outside the enumerators,
// which a switch over an enum can still receive.
quarvel_status code_of(ClientError::Kind kind) noexcept {
  switch (kind) {
    case ClientError::Kind::NotFound: return QUARVEL_ERR_NOT_FOUND;
    case ClientError::Kind::TooLarge: return QUARVEL_ERR_TOO_LARGE;
    case ClientError::Kind::Failed: return QUARVEL_ERR_FAILED;
    case ClientError::Kind::Integrity: return QUARVEL_ERR_INTEGRITY;
    case ClientError::Kind::Untrusted: return QUARVEL_ERR_UNTRUSTED;
    case ClientError::Kind::Transport: return QUARVEL_ERR_TRANSPORT;
    case ClientError::Kind::Malformed: return QUARVEL_ERR_MALFORMED;
  }
  return QUARVEL_ERR_FAILED;
}

// Keeps the C++ error's message text and maps its kind to the C status.
quarvel_status fail(quarvel_error** err, const ClientError& error) noexcept {
  return fail(err, code_of(error.kind), error.message);
}

// Every argument check of the entry points reports through this, as QUARVEL_ERR_INVALID_ARGUMENT.
quarvel_status invalid(quarvel_error** err, std::string_view message) noexcept {
  return fail(err, QUARVEL_ERR_INVALID_ARGUMENT, message);
}

// The error of the exception being handled. Call from a catch block only.
quarvel_error* error_of_current_exception() noexcept {
  // Rethrowing sorts the active exception by type. bad_alloc gives the static error without
  // allocating; a std::exception keeps its what() text; anything else gets a fixed message.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return &out_of_memory_error;
  } catch (const std::exception& e) {
    return new_error(QUARVEL_ERR_FAILED, e.what());
  } catch (...) {
    return new_error(QUARVEL_ERR_FAILED, "unknown failure");
  }
}

// Runs `body`, turning whatever it throws into a status (and *err).
template <typename Body>
quarvel_status guarded(quarvel_error** err, Body&& body) noexcept {
  // The body returns its own status, including argument errors it has already written to *err.
  // Only an exception escaping it is converted here.
  try {
    return body();
  } catch (...) {
    // The code is read before the error may be freed, so the status returned is the same whether
    // or not the caller passed err.
    quarvel_error* e = error_of_current_exception();
    const quarvel_status code = e->code;
    if (err != nullptr) {
      *err = e;
    } else {
      // With nowhere to put it, the error is freed at once. Freeing the static out-of-memory error
      // does nothing.
      quarvel_error_free(e);
    }
    return code;
  }
}

// Moves `bytes` into `out` without copying them. Throws std::bad_alloc.
void hand_over(std::vector<std::uint8_t>&& bytes, quarvel_buffer& out) {
  // out is emptied first, so an empty vector, or a throw from make_unique, leaves a buffer with
  // null data and a null owner.
  out = quarvel_buffer{};
  if (bytes.empty()) return;
  // The vector itself moves to the heap, so data points at its existing storage. For 10 bytes,
  // data is that storage and size is 10.
  auto owner = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
  out.data = owner->data();
  out.size = owner->size();
  // From here the heap vector belongs to the C struct, and only quarvel_buffer_free deletes it.
  out.owner = owner.release();
}

}  // namespace

namespace quarvel::client::detail {

// Copies the caller's versioned struct into ClientOptions. It returns an empty string on success,
// or a message naming the first field refused. Each later group of fields is read only when
// struct_size reaches past the group's last member, so a caller built with an older header keeps
// the C++ defaults for the fields it lacks.
std::string read_options(const quarvel_client_options& in, ClientOptions& out) {
  // The size of the first version of the struct; later fields are read only when
  // struct_size covers them.
  constexpr std::size_t kFirstVersionSize =
      offsetof(quarvel_client_options, stall_timeout_s) + sizeof(in.stall_timeout_s);
  // A struct left zeroed (struct_size 0) is refused here rather than read.
  if (in.struct_size < kFirstVersionSize) {
    return fmt::format("options.struct_size is {}, less than the {} bytes of the options struct "
                       "(fill it with quarvel_client_options_init)",
                       in.struct_size, kFirstVersionSize);
  }
  // The first-version fields are all checked before any is copied. A later group can still be
  // refused after earlier fields were written to out; the callers then discard out.
  if (in.parallel == 0) return "options.parallel is 0; at least 1 transfer is needed";
  if (in.connect_timeout_ms < 0) {
    return fmt::format("options.connect_timeout_ms is negative ({})", in.connect_timeout_ms);
  }
  if (in.stall_timeout_s < 0) {
    return fmt::format("options.stall_timeout_s is negative ({})", in.stall_timeout_s);
  }
  if (in.cache_dir != nullptr) out.cache_dir = common::path_from_utf8(in.cache_dir);
  out.cache_max_bytes = in.cache_max_bytes;
  out.use_boot_pack = in.use_boot_pack != 0;
  out.parallel = in.parallel;
  // A zero timeout keeps the ClientOptions default instead of setting zero.
  // quarvel_client_options_init writes those same defaults, so both give the same result.
  if (in.connect_timeout_ms != 0) out.http.connect_timeout_ms = in.connect_timeout_ms;
  if (in.stall_timeout_s != 0) out.http.stall_timeout_s = in.stall_timeout_s;
  // The signing fields, for callers built with a header that has them.
  constexpr std::size_t kSigningVersionSize = offsetof(quarvel_client_options, state_dir) + sizeof(in.state_dir);
  if (in.struct_size >= kSigningVersionSize) {
    // A count with a NULL array is refused. A count of zero needs no array at all.
    if (in.trusted_key_count > 0 && in.trusted_keys == nullptr) {
      return fmt::format("options.trusted_keys is NULL with options.trusted_key_count {}", in.trusted_key_count);
    }
    // Each path is converted from UTF-8 in order. The first NULL entry stops the read with its
    // index, e.g. "options.trusted_keys[2] is NULL".
    for (std::size_t i = 0; i < in.trusted_key_count; ++i) {
      if (in.trusted_keys[i] == nullptr) return fmt::format("options.trusted_keys[{}] is NULL", i);
      out.trusted_key_files.push_back(common::path_from_utf8(in.trusted_keys[i]));
    }
    if (in.state_dir != nullptr) out.state_dir = common::path_from_utf8(in.state_dir);
  }
  // The retry, redirect and S3 endpoint fields.
  constexpr std::size_t kRetryVersionSize =
      offsetof(quarvel_client_options, s3_endpoint) + sizeof(in.s3_endpoint);
  // In this group zero is taken as given rather than as "default": a zero retry delay means no
  // delay. The one exception is attempts, which must be at least 1.
  if (in.struct_size >= kRetryVersionSize) {
    if (in.attempts < 1) return fmt::format("options.attempts is {}; at least 1 try is needed", in.attempts);
    if (in.retry_delay_ms < 0) {
      return fmt::format("options.retry_delay_ms is negative ({})", in.retry_delay_ms);
    }
    if (in.retry_delay_max_ms < 0) {
      return fmt::format("options.retry_delay_max_ms is negative ({})", in.retry_delay_max_ms);
    }
    if (in.max_redirects < 0) return fmt::format("options.max_redirects is negative ({})", in.max_redirects);
    out.http.attempts = in.attempts;
    out.http.retry_delay_ms = in.retry_delay_ms;
    out.http.retry_delay_max_ms = in.retry_delay_max_ms;
    out.http.max_redirects = in.max_redirects;
    // A NULL endpoint keeps the default from ClientOptions.
    if (in.s3_endpoint != nullptr) out.s3_endpoint = in.s3_endpoint;
  }
  constexpr std::size_t kEngineVersionSize =
      offsetof(quarvel_client_options, max_unpolled_bytes) + sizeof(in.max_unpolled_bytes);
  // Copied whenever the caller's struct includes the field, zero included.
  if (in.struct_size >= kEngineVersionSize) out.max_unpolled_bytes = in.max_unpolled_bytes;
  constexpr std::size_t kRecordBoundVersionSize =
      offsetof(quarvel_client_options, max_record_bytes) + sizeof(in.max_record_bytes);
  if (in.struct_size >= kRecordBoundVersionSize) out.max_record_bytes = in.max_record_bytes;
  constexpr std::size_t kCaVersionSize = offsetof(quarvel_client_options, ca_file) + sizeof(in.ca_file);
  // The CA file is set only when the field exists and is not NULL; otherwise the HTTP default
  // stands.
  if (in.struct_size >= kCaVersionSize && in.ca_file != nullptr) out.http.ca_file = in.ca_file;
  return {};
}

}  // namespace quarvel::client::detail

namespace {

using quarvel::client::CompletionStatus;
using quarvel::client::SubmitOptions;
using quarvel::client::detail::read_options;

// A NULL options pointer means the defaults of SubmitOptions. Otherwise struct_size must cover at
// least priority and user_data.
std::string read_submit_options(const quarvel_submit_options* in, SubmitOptions& out) {
  if (in == nullptr) return {};
  constexpr std::size_t kFirstVersionSize = offsetof(quarvel_submit_options, user_data) + sizeof(in->user_data);
  if (in->struct_size < kFirstVersionSize) {
    return fmt::format("options.struct_size is {}, less than the {} bytes of the options struct "
                       "(fill it with quarvel_submit_options_init)",
                       in->struct_size, kFirstVersionSize);
  }
  out.priority = in->priority;
  out.user_data = in->user_data;
  return {};
}

// The most completions one quarvel_client_poll hands out.
constexpr std::size_t kMaxPolled = 1024;

// What quarvel_client_poll hands out, and everything its structs point to.
struct CompletionsHeld {
  // The C++ completions are kept alive here because the C structs point into them: namespace
  // labels and closure record bytes.
  std::vector<quarvel::client::Completion> completions;
  std::vector<quarvel_completion> items;
  // The array quarvel_completions.items points at, one pointer per item, in the order poll
  // returned them.
  std::vector<quarvel_completion*> pointers;
  // Errors made for failed completions, freed when the held object is freed. An item may also
  // point at the static error, which is not in this list.
  std::vector<ErrorPtr> errors;
  // One array of C closure records for each closure completion.
  std::vector<std::vector<quarvel_closure_record>> records;
};

// Points the C structs at the completions. Never throws: the structs were allocated
// before the completions were taken, and a completion whose bytes or records cannot be
// handed over for want of memory is reported as QUARVEL_ERR_OUT_OF_MEMORY instead, so
// none is lost.
void fill(CompletionsHeld& held) noexcept {
  held.items.resize(held.completions.size());  // within the capacity reserved
  for (std::size_t i = 0; i < held.completions.size(); ++i) {
    quarvel::client::Completion& c = held.completions[i];
    quarvel_completion& item = held.items[i];
    item.struct_size = sizeof(quarvel_completion);
    item.id = c.id;
    item.user_data = c.user_data;
    item.namespace_label = c.key.namespace_label.c_str();
    item.file_id = c.key.file_id;
    item.is_closure = c.closure ? 1 : 0;
    // Only the allocating steps sit inside the try: the records array and hand_over. The field
    // copies above cannot throw, and the error emplace stays within the capacity reserved.
    try {
      switch (c.status) {
        case CompletionStatus::Ok: item.status = QUARVEL_OK; break;
        case CompletionStatus::Cancelled: item.status = QUARVEL_ERR_CANCELLED; break;
        case CompletionStatus::Failed: {
          // A Failed completion that carries no error still gets one, with QUARVEL_ERR_FAILED and
          // the message "failed".
          const ClientError* error = c.error ? &*c.error : nullptr;
          held.errors.emplace_back(new_error(error ? code_of(error->kind) : QUARVEL_ERR_FAILED,
                                             error ? std::string_view(error->message) : "failed"));
          // The status is taken from the error object. If allocating the message fell back to the
          // static error, the item reports QUARVEL_ERR_OUT_OF_MEMORY.
          item.status = held.errors.back()->code;
          item.error = held.errors.back().get();
          break;
        }
      }
      // A closure's records point at the bytes still held in c.records inside held.completions. A
      // record without bytes has has-bytes 0, null data and size 0. The completion's own bytes are
      // not handed over.
      if (c.closure) {
        std::vector<quarvel_closure_record> records;
        records.reserve(c.records.size());
        for (const auto& r : c.records) {
          quarvel_closure_record out{r.key.namespace_label.c_str(), r.key.file_id, r.bytes ? 1 : 0, nullptr, 0};
          if (r.bytes) {
            out.data = r.bytes->data();
            out.size = r.bytes->size();
          }
          records.push_back(out);
        }
        held.records.push_back(std::move(records));  // within the capacity reserved
        item.closure_count = held.records.back().size();
        item.closure_records = held.records.back().data();
      } else if (c.status == CompletionStatus::Ok) {
        // Only a successful single-record completion hands its bytes over. The buffer then belongs
        // to item.record and is freed with the held object.
        hand_over(std::move(c.bytes), item.record);
      }
    } catch (const std::bad_alloc&) {
      // A completion that could not be handed over stays in the list as out of memory, with no
      // data, so the count still matches what poll took.
      item.status = QUARVEL_ERR_OUT_OF_MEMORY;
      item.error = &out_of_memory_error;
      item.record = quarvel_buffer{};
      item.closure_count = 0;
      item.closure_records = nullptr;
    }
  }
  // The pointers are taken only after items has reached its final size, so none of them moves.
  // Each push_back stays within the capacity reserved.
  for (quarvel_completion& item : held.items) held.pointers.push_back(&item);
}

// Frees every record buffer handed over (an empty one has a null owner), then the held object.
// That frees the completions, the closure arrays and, through ErrorPtr, the errors.
void free_held(CompletionsHeld* held) noexcept {
  if (held == nullptr) return;
  for (quarvel_completion& item : held->items) quarvel_buffer_free(&item.record);
  delete held;
}

struct HeldFree {
  void operator()(CompletionsHeld* held) const noexcept { free_held(held); }
};

}  // namespace

extern "C" {

unsigned quarvel_version(void) noexcept { return QUARVEL_VERSION_NUMBER; }

const char* quarvel_version_string(void) noexcept { return QUARVEL_VERSION_STRING; }

// Static text for each status. A value outside the enum gives "unknown status".
const char* quarvel_status_string(quarvel_status status) noexcept {
  switch (status) {
    case QUARVEL_OK: return "ok";
    case QUARVEL_ERR_NOT_FOUND: return "not found";
    case QUARVEL_ERR_TOO_LARGE: return "too large";
    case QUARVEL_ERR_FAILED: return "failed";
    case QUARVEL_ERR_INVALID_ARGUMENT: return "invalid argument";
    case QUARVEL_ERR_OUT_OF_MEMORY: return "out of memory";
    case QUARVEL_ERR_INTEGRITY: return "integrity check failed";
    case QUARVEL_ERR_UNTRUSTED: return "untrusted";
    case QUARVEL_ERR_TRANSPORT: return "transport failure";
    case QUARVEL_ERR_MALFORMED: return "malformed";
    case QUARVEL_ERR_CANCELLED: return "cancelled";
  }
  return "unknown status";
}

// A NULL error reads as QUARVEL_OK here and as the empty message below, so a caller can query err
// without checking it first.
quarvel_status quarvel_error_code(const quarvel_error* err) noexcept {
  return err == nullptr ? QUARVEL_OK : err->code;
}

const char* quarvel_error_message(const quarvel_error* err) noexcept {
  return err == nullptr ? "" : err->message.c_str();
}

// Deleting NULL does nothing, and the static out-of-memory error is skipped.
void quarvel_error_free(quarvel_error* err) noexcept {
  if (err != &out_of_memory_error) delete err;
}

// Deletes the vector hand_over stored in owner (deleting a null owner does nothing). It then
// zeroes the struct, so a second free of the same buffer does nothing.
void quarvel_buffer_free(quarvel_buffer* buffer) noexcept {
  if (buffer == nullptr) return;
  delete static_cast<std::vector<std::uint8_t>*>(buffer->owner);
  *buffer = quarvel_buffer{};
}

// Defaults come from a default-constructed ClientOptions, so the C and C++ defaults agree.
// struct_size is set to the full current size, so read_options reads every group. Zeroing first
// clears any field not set below.
void quarvel_client_options_init(quarvel_client_options* options) noexcept {
  if (options == nullptr) return;
  const ClientOptions defaults;  // no allocation: the cache path is empty
  *options = quarvel_client_options{};
  options->struct_size = sizeof(quarvel_client_options);
  options->cache_dir = nullptr;
  options->cache_max_bytes = defaults.cache_max_bytes;
  options->use_boot_pack = defaults.use_boot_pack ? 1 : 0;
  options->parallel = defaults.parallel;
  options->connect_timeout_ms = defaults.http.connect_timeout_ms;
  options->stall_timeout_s = defaults.http.stall_timeout_s;
  options->trusted_keys = nullptr;
  options->trusted_key_count = 0;
  options->state_dir = nullptr;
  options->attempts = defaults.http.attempts;
  options->retry_delay_ms = defaults.http.retry_delay_ms;
  options->retry_delay_max_ms = defaults.http.retry_delay_max_ms;
  options->max_redirects = defaults.http.max_redirects;
  options->s3_endpoint = nullptr;
  options->max_unpolled_bytes = defaults.max_unpolled_bytes;
  options->max_record_bytes = defaults.max_record_bytes;
  options->ca_file = nullptr;
}

quarvel_status quarvel_client_open(const char* dist, const quarvel_client_options* options,
                                   quarvel_client** out, quarvel_error** err) noexcept {
  // *out is nulled before any check, so the caller sees NULL after every failure.
  if (out != nullptr) *out = nullptr;
  return guarded(err, [&]() -> quarvel_status {
    if (dist == nullptr) return invalid(err, "quarvel_client_open: dist is NULL");
    if (out == nullptr) return invalid(err, "quarvel_client_open: out is NULL");
    ClientOptions client_options;
    if (options != nullptr) {
      if (std::string problem = read_options(*options, client_options); !problem.empty()) {
        return invalid(err, "quarvel_client_open: " + problem);
      }
    }
    // The handle is allocated first, so once the client has opened nothing left can throw before
    // it is handed to the caller.
    auto handle = std::make_unique<quarvel_client>();
    auto client = Client::open(dist, std::move(client_options));
    if (!client) return fail(err, client.error());
    handle->client = std::move(*client);
    *out = handle.release();
    return QUARVEL_OK;
  });
}

// Deleting a NULL handle does nothing.
void quarvel_client_close(quarvel_client* client) noexcept {
  // A Client's destructor does not throw; should one ever, the process ends here rather
  // than unwinding into C.
  delete client;
}

quarvel_status quarvel_client_get(quarvel_client* client, const char* namespace_label,
                                  uint32_t file_id, quarvel_buffer* out,
                                  quarvel_error** err) noexcept {
  // out is emptied first, so a failure leaves nothing for the caller to free.
  if (out != nullptr) *out = quarvel_buffer{};
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) {
      return invalid(err, "quarvel_client_get: client is NULL");
    }
    if (namespace_label == nullptr) {
      return invalid(err, "quarvel_client_get: namespace label is NULL");
    }
    if (out == nullptr) return invalid(err, "quarvel_client_get: out is NULL");
    RecordResult record = client->client->get(namespace_label, file_id);
    if (!record) return fail(err, record.error());
    // On success the record's bytes move into out; the caller releases them with
    // quarvel_buffer_free.
    hand_over(std::move(*record), *out);
    return QUARVEL_OK;
  });
}

// Calls on_done exactly once for each key index, in whatever order get_many delivers. The status
// returned is OK unless get_many threw, and an argument error means no callback was made.
quarvel_status quarvel_client_get_many(quarvel_client* client, const quarvel_key* keys,
                                       size_t count, quarvel_record_done on_done, void* user,
                                       quarvel_error** err) noexcept {
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) {
      return invalid(err, "quarvel_client_get_many: client is NULL");
    }
    if (on_done == nullptr) {
      return invalid(err, "quarvel_client_get_many: callback is NULL");
    }
    // With no keys, nothing is checked further and on_done is never called, so NULL keys with
    // count 0 is accepted.
    if (count == 0) return QUARVEL_OK;
    if (keys == nullptr) {
      return invalid(err, "quarvel_client_get_many: keys is NULL");
    }
    // Every label is checked before anything is fetched, so a NULL label refuses the whole batch
    // without any callback.
    for (std::size_t i = 0; i < count; ++i) {
      if (keys[i].namespace_label == nullptr) {
        return invalid(
            err, fmt::format("quarvel_client_get_many: keys[{}] has a NULL namespace label", i));
      }
    }
    // Everything the batch needs is allocated before the first callback, so that an
    // allocation failure here leaves the caller with no partial results.
    std::vector<RecordKey> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(RecordKey{keys[i].namespace_label, keys[i].file_id});
    }
    // One flag per key index, marking the keys already given to on_done.
    std::vector<bool> reported(count, false);

    // Each key is reported once: a second result for an index, or one outside the batch,
    // is dropped.
    auto deliver = [&](std::size_t index, RecordResult result) {
      if (index >= count || reported[index]) return;
      reported[index] = true;
      quarvel_buffer record{};
      if (!result) {
        // The error exists only for the callback; ErrorPtr frees it when on_done returns.
        const ErrorPtr e(new_error(code_of(result.error().kind), result.error().message));
        on_done(user, index, e->code, &record, e.get());
        return;
      }
      try {
        hand_over(std::move(*result), record);
      } catch (const std::bad_alloc&) {
        // hand_over has already emptied record, so the callback gets no data and the static error.
        on_done(user, index, QUARVEL_ERR_OUT_OF_MEMORY, &record, &out_of_memory_error);
        return;
      }
      on_done(user, index, QUARVEL_OK, &record, nullptr);
      // The buffer is freed once on_done returns, so the data pointer the callback saw does not
      // outlive the call.
      quarvel_buffer_free(&record);
    };

    // An exception from get_many does not end the reporting. It is kept, each unreported key
    // receives it, and it is then returned as the batch's status.
    ErrorPtr batch_error;
    try {
      client->client->get_many(batch, deliver);
    } catch (...) {
      batch_error.reset(error_of_current_exception());
    }
    // Keys left unreported without an exception share one FAILED error, created on first need.
    ErrorPtr missing_error;
    for (std::size_t i = 0; i < count; ++i) {
      if (reported[i]) continue;
      if (!batch_error && !missing_error) {
        missing_error.reset(
            new_error(QUARVEL_ERR_FAILED, "the batch ended without a result for this record"));
      }
      const quarvel_error* e = batch_error ? batch_error.get() : missing_error.get();
      quarvel_buffer empty{};
      reported[i] = true;
      // For example, with 3 keys where get_many reports only index 1 and returns normally, indexes
      // 0 and 2 each get QUARVEL_ERR_FAILED with the shared message, and the call returns OK.
      on_done(user, i, e->code, &empty, e);
    }
    if (batch_error) {
      const quarvel_status code = batch_error->code;
      // The batch error passes to the caller after every callback. Without err, ErrorPtr frees it.
      if (err != nullptr) *err = batch_error.release();
      return code;
    }
    return QUARVEL_OK;
  });
}

// A zeroed struct gives priority 0 and a NULL user_data, which read_submit_options copies as they
// are.
void quarvel_submit_options_init(quarvel_submit_options* options) noexcept {
  if (options == nullptr) return;
  *options = quarvel_submit_options{};
  options->struct_size = sizeof(quarvel_submit_options);
}

quarvel_status quarvel_client_submit(quarvel_client* client, const char* namespace_label, uint32_t file_id,
                                     const quarvel_submit_options* options, quarvel_request_id* id,
                                     quarvel_error** err) noexcept {
  // *id is 0 whenever the call fails.
  if (id != nullptr) *id = 0;
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) return invalid(err, "quarvel_client_submit: client is NULL");
    if (namespace_label == nullptr) return invalid(err, "quarvel_client_submit: namespace label is NULL");
    if (id == nullptr) return invalid(err, "quarvel_client_submit: id is NULL");
    SubmitOptions submit;
    // The options are read before submitting, so a refused struct submits nothing.
    if (std::string problem = read_submit_options(options, submit); !problem.empty()) {
      return invalid(err, "quarvel_client_submit: " + problem);
    }
    *id = client->client->submit(RecordKey{namespace_label, file_id}, submit);
    return QUARVEL_OK;
  });
}

quarvel_status quarvel_client_submit_closure(quarvel_client* client, quarvel_closure_kind kind, uint32_t root,
                                             const quarvel_submit_options* options, quarvel_request_id* id,
                                             quarvel_error** err) noexcept {
  if (id != nullptr) *id = 0;
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) return invalid(err, "quarvel_client_submit_closure: client is NULL");
    if (id == nullptr) return invalid(err, "quarvel_client_submit_closure: id is NULL");
    // Compared as an integer: a C caller may pass any value in the enum's type.
    const int k = static_cast<int>(kind);
    // Only the two closure kinds are accepted. A model closure goes to submit_closure and a
    // landblock to submit_landblock.
    if (k != QUARVEL_CLOSURE_MODEL && k != QUARVEL_CLOSURE_LANDBLOCK) {
      return invalid(err, fmt::format("quarvel_client_submit_closure: kind {} is not a closure kind", k));
    }
    SubmitOptions submit;
    if (std::string problem = read_submit_options(options, submit); !problem.empty()) {
      return invalid(err, "quarvel_client_submit_closure: " + problem);
    }
    *id = k == QUARVEL_CLOSURE_MODEL ? client->client->submit_closure(root, submit)
                                     : client->client->submit_landblock(root, submit);
    return QUARVEL_OK;
  });
}

quarvel_status quarvel_client_poll(quarvel_client* client, size_t max, int timeout_ms, quarvel_completions* out,
                                   quarvel_error** err) noexcept {
  if (out != nullptr) *out = quarvel_completions{};
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) return invalid(err, "quarvel_client_poll: client is NULL");
    if (out == nullptr) return invalid(err, "quarvel_client_poll: out is NULL");
    if (timeout_ms < 0) return invalid(err, fmt::format("quarvel_client_poll: timeout_ms is negative ({})", timeout_ms));
    // The count is capped, e.g. a max of 5000 becomes 1024.
    max = std::min(max, kMaxPolled);
    // If anything throws before release, HeldFree frees the held object and whatever it owns.
    std::unique_ptr<CompletionsHeld, HeldFree> held(new CompletionsHeld);
    // The structs are allocated before any completion is taken from the client, so that
    // running out of memory loses none (fill says what becomes of one that cannot be
    // handed over whole).
    held->items.reserve(max);
    held->pointers.reserve(max);
    held->errors.reserve(max);
    held->records.reserve(max);
    held->completions = client->client->poll(max, std::chrono::milliseconds(timeout_ms));
    fill(*held);
    out->count = held->pointers.size();
    out->items = held->pointers.data();
    // The caller now owns the held object. quarvel_completions_free releases it, along with every
    // buffer, error and records array the items point at.
    out->owner = held.release();
    return QUARVEL_OK;
  });
}

void quarvel_completions_free(quarvel_completions* completions) noexcept {
  if (completions == nullptr) return;
  free_held(static_cast<CompletionsHeld*>(completions->owner));
  *completions = quarvel_completions{};
}

quarvel_status quarvel_client_cancel(quarvel_client* client, quarvel_request_id id, quarvel_error** err) noexcept {
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) return invalid(err, "quarvel_client_cancel: client is NULL");
    // A request the client does not know, or one already completed, is reported as not found.
    if (client->client->cancel(id)) return QUARVEL_OK;
    return fail(err, QUARVEL_ERR_NOT_FOUND,
                fmt::format("quarvel_client_cancel: request {} is unknown or has completed", id));
  });
}

// -1 for a NULL or empty handle; the handle variant below returns NULL in that case.
int quarvel_client_wakeup_fd(const quarvel_client* client) noexcept {
  if (client == nullptr || !client->client) return -1;
  return client->client->wakeup_fd();
}

void* quarvel_client_wakeup_handle(const quarvel_client* client) noexcept {
  if (client == nullptr || !client->client) return nullptr;
  return client->client->wakeup_handle();
}

quarvel_status quarvel_client_set_completion_callback(quarvel_client* client, quarvel_completion_callback callback,
                                                      void* user, quarvel_error** err) noexcept {
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) {
      return invalid(err, "quarvel_client_set_completion_callback: client is NULL");
    }
    if (callback == nullptr) {
      // A NULL callback clears the one set before.
      client->client->set_completion_callback({});
    } else {
      // Captures the C function and its user pointer by value; the callback receives only user,
      // not the completions.
      client->client->set_completion_callback([callback, user] { callback(user); });
    }
    return QUARVEL_OK;
  });
}

quarvel_status quarvel_client_list(quarvel_client* client, const char* namespace_label, quarvel_file_list* out,
                                   quarvel_error** err) noexcept {
  if (out != nullptr) *out = quarvel_file_list{};
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) return invalid(err, "quarvel_client_list: client is NULL");
    if (namespace_label == nullptr) return invalid(err, "quarvel_client_list: namespace label is NULL");
    if (out == nullptr) return invalid(err, "quarvel_client_list: out is NULL");
    auto files = client->client->list(namespace_label);
    if (!files) return fail(err, files.error());
    // The entries live in a heap vector stored in owner; quarvel_file_list_free deletes it.
    auto entries = std::make_unique<std::vector<quarvel_file_entry>>();
    entries->reserve(files->size());
    for (const auto& f : *files) entries->push_back(quarvel_file_entry{f.file_id, f.size});
    out->count = entries->size();
    out->files = entries->data();
    out->owner = entries.release();
    return QUARVEL_OK;
  });
}

quarvel_status quarvel_client_install(quarvel_client* client, quarvel_install_progress_fn progress, void* user,
                                      quarvel_install_report* report, quarvel_error** err) noexcept {
  if (report != nullptr) *report = quarvel_install_report{};
  return guarded(err, [&]() -> quarvel_status {
    if (client == nullptr || !client->client) return invalid(err, "quarvel_client_install: client is NULL");
    quarvel::client::InstallProgressFn on_progress;
    if (progress != nullptr) {
      // Each progress report is copied into a C struct on the stack, valid only for the duration
      // of the callback.
      on_progress = [progress, user](const quarvel::client::InstallProgress& p) {
        const quarvel_install_progress c{p.records_done, p.records_total, p.bytes_done, p.bytes_total};
        progress(user, &c);
      };
    }
    auto done = client->client->install(on_progress);
    if (!done) return fail(err, done.error());
    // The report is optional; a NULL report still installs.
    if (report != nullptr) {
      *report = quarvel_install_report{done->records, done->cached, done->from_packs,
                                       done->from_shards, done->requests, done->bytes};
    }
    return QUARVEL_OK;
  });
}

void quarvel_file_list_free(quarvel_file_list* list) noexcept {
  if (list == nullptr) return;
  delete static_cast<std::vector<quarvel_file_entry>*>(list->owner);
  *list = quarvel_file_list{};
}

// Returns an opening handle without waiting. A failure to open is reported later by
// quarvel_opening_poll.
quarvel_status quarvel_client_open_async(const char* dist, const quarvel_client_options* options,
                                         quarvel_opening** out, quarvel_error** err) noexcept {
  if (out != nullptr) *out = nullptr;
  return guarded(err, [&]() -> quarvel_status {
    if (dist == nullptr) return invalid(err, "quarvel_client_open_async: dist is NULL");
    if (out == nullptr) return invalid(err, "quarvel_client_open_async: out is NULL");
    ClientOptions client_options;
    if (options != nullptr) {
      if (std::string problem = read_options(*options, client_options); !problem.empty()) {
        return invalid(err, "quarvel_client_open_async: " + problem);
      }
    }
    auto handle = std::make_unique<quarvel_opening>();
    handle->opening = Client::open_async(dist, std::move(client_options));
    *out = handle.release();
    return QUARVEL_OK;
  });
}

int quarvel_opening_wakeup_fd(const quarvel_opening* opening) noexcept {
  if (opening == nullptr || !opening->opening) return -1;
  return opening->opening->wakeup_fd();
}

void* quarvel_opening_wakeup_handle(const quarvel_opening* opening) noexcept {
  if (opening == nullptr || !opening->opening) return nullptr;
  return opening->opening->wakeup_handle();
}

quarvel_status quarvel_opening_poll(quarvel_opening* opening, int timeout_ms, quarvel_client** client,
                                    quarvel_error** err) noexcept {
  if (client != nullptr) *client = nullptr;
  return guarded(err, [&]() -> quarvel_status {
    if (opening == nullptr || !opening->opening) return invalid(err, "quarvel_opening_poll: opening is NULL");
    if (client == nullptr) return invalid(err, "quarvel_opening_poll: client is NULL");
    if (timeout_ms < 0) return invalid(err, fmt::format("quarvel_opening_poll: timeout_ms is negative ({})", timeout_ms));
    // The handle is allocated before polling, so a client that poll has already taken is never
    // lost to a failed allocation.
    auto handle = std::make_unique<quarvel_client>();
    auto outcome = opening->opening->poll(std::chrono::milliseconds(timeout_ms));
    // Still opening: OK with *client NULL, and the caller polls again.
    if (!outcome) return QUARVEL_OK;
    // The opening failed, and its error goes to the caller.
    if (!*outcome) return fail(err, outcome->error());
    handle->client = std::move(**outcome);
    *client = handle.release();
    return QUARVEL_OK;
  });
}

// Deleting the handle destroys the opening client; a NULL handle does nothing.
void quarvel_opening_free(quarvel_opening* opening) noexcept { delete opening; }

}  // extern "C"
