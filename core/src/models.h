// The model catalogue (six downloadable files by short id), the model list
// the settings window shows, and model downloads into <config dir>/models.
//
// A download runs on its own thread `dorv-model-pull`: the system `curl`
// fetches into <models dir>/.download (resuming a `.part` file, falling back
// from a mirror to the official address on 404/403), `tar` unpacks archives,
// and a fresh install is loaded once by the helper program
// `dorv-model-check` in a child process, so a model that makes sherpa-onnx
// end its process cannot take the caller down. Progress, success and failure
// are reported through an event sink; a cancel flag stops the transfer.
//
// The catalogue is immutable. Everything else takes its inputs as values and
// may run on any thread; at most one download per slot runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base.h"
#include "config.h"

namespace dorv::models {

// One downloadable model.
struct Model {
  std::string_view id;      // short id used by the shell
  std::string_view url;     // official address (on kOfficialHost)
  std::string_view file;    // download name, also appended to a mirror base
  std::string_view marker;  // relative path under the models directory: "installed"
  uint32_t approx_mb;
  bool archive;  // a .tar.bz2 unpacked into the models directory
};

// Host of every official address; the paths after it are fixed.
inline constexpr std::string_view kOfficialHost = "https://github.com";
// When set (through util::env), this base replaces kOfficialHost in front of
// the official paths: tests point it at a local server.
inline constexpr const char* kOfficialBaseEnv = "DORV_MODELS_OFFICIAL_BASE";
// The install-check helper program, looked for beside the binary that holds
// this code, then beside the executable, then on the search path.
inline constexpr std::string_view kCheckProgram = "dorv-model-check";

// The six rows in table order.
std::span<const Model> catalogue();
// The row whose id equals `id` exactly; none for "stub" and anything else.
const Model* find(std::string_view id);
// <config dir>/models, whatever models.dir or models.qwen3 say.
std::filesystem::path models_dir(const std::filesystem::path& config_dir);
// True when <models dir>/<marker> exists (a link only if its target does).
bool installed(const std::filesystem::path& models_dir, const Model& row);
// The row's official address, or its path behind kOfficialBaseEnv.
std::string official_url(const Model& row);
// The first address to try: the mirror base (trimmed, trailing slashes
// removed) + "/" + file, or the official address for a blank mirror.
std::string source_url(const Model& row, std::string_view mirror);
// Sum of the byte lengths under `dir` (links by their own length); 0 when it
// cannot be listed.
uint64_t dir_size(const std::filesystem::path& dir);
// The model list for the shell: six objects (no "vad"), compact, sorted keys.
std::string list_json(const config::Config& cfg);

// --- download ---------------------------------------------------------------

// Receives one event (kind and payload); called on the download thread.
using Emit = std::function<void(std::string_view kind, const nlohmann::json& payload)>;

struct EventContext {
  std::string id;
  Emit emit;
};

// Limits of a download. The defaults are the product's; tests shorten them.
struct Tuning {
  // curl gives up (exit 28) when fewer than `low_speed_bytes` per second
  // arrive for `low_speed_secs`: a dead transfer must not hold the slot.
  uint32_t low_speed_bytes = 1024;
  uint32_t low_speed_secs = 60;
  // The install check's child is killed after this long.
  std::chrono::milliseconds check_limit{std::chrono::minutes(5)};
  // The install check's program; empty: kCheckProgram, looked for as said.
  std::string check_program;
  // Bytes an archive may unpack to; 0: unpack_limit(row).
  uint64_t unpack_limit = 0;
  // Bytes a download may have; 0: download_limit(row).
  uint64_t download_limit = 0;
};

// What an archive of `row` may unpack to: four times the row's size.
uint64_t unpack_limit(const Model& row);
// What a download of `row` may have: half as much again as the row's size,
// and 8 MiB more for the small rows, whose sizes are rounded.
uint64_t download_limit(const Model& row);

// The first of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY,
// all_proxy that is not blank, trimmed; none otherwise.
std::optional<std::string> system_proxy();
// The largest Content-Length over the redirect chain (curl -sIL, 20 s), or
// none. Gives up at once when `cancel` is raised.
std::optional<uint64_t> head_length(const std::string& url, const std::optional<std::string>& proxy,
                                    const std::atomic<bool>& cancel);
// Fetches and installs `row` into `models_dir`: the installed marker path, or
// the user-facing message ("已取消" when `cancel` stopped the transfer or
// the unpacking; a complete archive is kept then). A file announced or
// growing beyond the download limit is not fetched, or stopped and deleted.
// A single file is renamed into place (a link there is replaced, never
// followed). An archive is listed by tar first: a link, device or other special member,
// a member outside the row's top directory, or more than the unpack limit in
// all refuses it before anything is written, and it is deleted. It is then
// unpacked (without its owners) into a fresh staging directory in
// <models dir>/.download, stopped beyond the limit, and only the top
// directory is moved into the models directory. An archive that fails to
// unpack is kept for one more try without the network; a second failure
// deletes it, while a full disk keeps it.
Result<std::filesystem::path> download(const std::filesystem::path& models_dir, const Model& row,
                                       std::string_view mirror, std::string_view proxy, const EventContext& ctx,
                                       const std::atomic<bool>& cancel, const Tuning& tuning = {});
// The installation check: the marker exists, and the recognition and
// punctuation models load (in the helper's process). A helper that cannot
// be started checks nothing: that is said on standard error and the check
// passes, so the download is kept; only a load that failed fails it.
Status verify_download(const std::filesystem::path& models_dir, const Model& row, const Tuning& tuning = {});
// Emits model_progress with phase "downloading".
void progress_event(const EventContext& ctx, uint64_t received, uint64_t total);

// The download thread's work from the starting event to the final event
// (model_done or model_failed); everything but releasing the slot.
void run_pull(const std::filesystem::path& models_dir, const Model& row, const std::string& mirror,
              const std::string& proxy, const EventContext& ctx, const std::atomic<bool>& cancel,
              const Tuning& tuning = {});

// The download slot: the id being downloaded, or nothing.
using Slot = Guarded<std::optional<std::string>>;

// What the download thread keeps: shared, so that it outlives its starter.
struct PullHandles {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<const std::atomic<bool>> cancel;  // the core's shutting-down flag
  Emit emit;
};

// Starts a download of `id` for the configuration `cfg`, the codes of
// dorv_models_pull: DORV_OK started, DORV_ERR_FAILED unknown id,
// DORV_ERR_INSTALLED already installed, DORV_ERR_UNAVAILABLE the slot is
// taken, DORV_ERR_SHUTDOWN the thread could not start (the slot is released
// again). The thread clears the slot after its final event.
int32_t pull(std::string_view id, const config::Config& cfg, PullHandles handles, const Tuning& tuning = {});

// --- the install check's helper program ------------------------------------

// Loads the model of `id` ("sense", "qwen3" or "punct") from its marker path
// once and releases it; every other id passes.
Status check_load(std::string_view id, const std::filesystem::path& marker);
// main() of dorv-model-check <id> <marker>: exit 0 when it loads,
// kCheckLoadFailed with the message on standard output when it does not, 2
// for bad usage.
int check_main(int argc, char** argv);
inline constexpr int kCheckLoadFailed = 3;

}  // namespace dorv::models
