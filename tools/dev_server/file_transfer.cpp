// File transfer for a person at the development server: `:upload` sends a local file to the
// agents as a chunked upload, `--download-dir` saves every download the agents send (printing its
// size and SHA-256), and file data prints as its length instead of pages of base64.

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "shared/agent/terminal_file_reports.h"
#include "shared/wire/base64.h"
#include "tools/dev_server/feature.h"
#include "tools/dev_server/output.h"
#include "tools/dev_server/random_hex.h"

namespace jorv::dev_server {

namespace {

// Moves files both ways between the server's machine and its agents. An upload directive reads a
// local file whole and queues it as JSON messages: a start, numbered base64 chunks and an end that
// share one transfer id. Downloads arrive as agent messages: recorders open an entry by transfer
// id, append the decoded chunks in memory, and write the file once the end reports success. The
// option's setter and these recorders share one Downloads value, and the recorders that shorten
// file data are registered last.
constexpr std::size_t kUploadChunkBytes = 49'152;

// An entry exists in `open` only between a download's start and its end, and only if `folder` was
// set when it started; the later recorders rely on that.
struct Downloads {
  std::optional<std::filesystem::path> folder;
  std::map<std::string, std::pair<std::string, std::string>> open;  // transfer id -> name, bytes so far
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Shapes 32 random digits as a version 4 UUID: digit 12 is the version, and digit 16 must be one
// of 8, 9, a or b. The character code modulo 4 picks that one, so '7' (55) gives index 3, 'b'.
std::string uuid_text() {
  std::string hex = random_hex(16);
  hex[12] = '4';
  hex[16] = "89ab"[hex[16] % 4];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// ":upload SESSION FILE [REMOTE_DIR]": start, every chunk and the end, queued to every agent.
bool upload(Agents& agents, std::string_view arguments) {
  // Words split at white space, so no argument can contain a space. False means too few or too
  // many words; a file that cannot be opened is reported here and still counts as handled.
  std::istringstream words{std::string(arguments)};
  std::string session, file, remote_dir, extra;
  if (!(words >> session >> file)) return false;
  words >> remote_dir;
  if (words >> extra) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    say("dev-server: cannot read " + file);
    return true;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::string id = uuid_text();
  const std::string name = std::filesystem::path(file).filename().string();
  // The closing brace is left off so that the optional remote_dest_dir can still be appended;
  // send_to_all adds it.
  std::string start = fmt::format(R"({{"type":"file_transfer_start","session_id":{},"transfer_id":"{}","name":{},"total_bytes":{})",
                                  json_text(session), id, json_text(name), bytes.size());
  if (!remote_dir.empty()) start += ",\"remote_dest_dir\":" + json_text(remote_dir);
  agents.send_to_all(start + "}");
  uint32_t seq = 0;
  // 100000 bytes go out as seq 0, 1 and 2 with 49152, 49152 and 1696 bytes. As 49152 is a multiple
  // of three, a full chunk encodes to 65536 characters without padding. An empty file sends no
  // chunk, just the start and the end.
  for (std::size_t at = 0; at < bytes.size(); at += kUploadChunkBytes, ++seq) {
    agents.send_to_all(fmt::format(R"({{"type":"file_transfer_chunk","session_id":{},"transfer_id":"{}","seq":{},"data_base64":"{}"}})",
                                   json_text(session), id, seq,
                                   wire::base64_encode(std::string_view(bytes).substr(at, kUploadChunkBytes))));
  }
  agents.send_to_all(fmt::format(R"({{"type":"file_transfer_end","session_id":{},"transfer_id":"{}","success":true,"message":"upload finished"}})",
                                 json_text(session), id));
  say(fmt::format("dev-server: uploading {} ({} bytes) as transfer {}", file, bytes.size(), id));
  return true;
}

template <class Kind>
Recorder shorten_data() {
  return Recorder::of<Kind>([](Kind& m) {
    m.data_base64 = fmt::format("<{} base64 characters>", m.data_base64.size());
    return Recorded::PassOn;
  });
}

}  // namespace

Feature file_transfer_feature(Agents& agents) {
  auto downloads = std::make_shared<Downloads>();
  Feature f;
  f.options.push_back({"--download-dir", "DIR", "saves each file an agent sends, printing its size and SHA-256",
                       [downloads](std::string_view value) -> std::optional<std::string> {
                         downloads->folder = std::filesystem::path(value);
                         return std::nullopt;
                       }});
  f.directives.push_back({":upload", "SESSION FILE [REMOTE_DIR]", "sends a local file to the agents in chunks",
                          [&agents](std::string_view arguments) { return upload(agents, arguments); }});
  f.recorders.push_back(Recorder::of<agent_msg::FileDownloadStart>([downloads](agent_msg::FileDownloadStart& m) {
    // A second start with the same transfer id replaces the entry and drops the bytes gathered so
    // far.
    if (downloads->folder) downloads->open[m.transfer_id] = {m.name, {}};
    return Recorded::PassOn;
  }));
  f.recorders.push_back(Recorder::of<agent_msg::FileDownloadChunk>([downloads](agent_msg::FileDownloadChunk& m) {
    auto found = downloads->open.find(m.transfer_id);
    if (found == downloads->open.end()) return Recorded::PassOn;
    if (auto bytes = wire::base64_decode(m.data_base64)) found->second.second.append(bytes->begin(), bytes->end());
    return Recorded::PassOn;
  }));
  f.recorders.push_back(Recorder::of<agent_msg::FileDownloadEnd>([downloads](agent_msg::FileDownloadEnd& m) {
    auto found = downloads->open.find(m.transfer_id);
    if (found == downloads->open.end()) return Recorded::PassOn;
    // The name and bytes are moved out before erase destroys the entry. Erasing ahead of the
    // success check also frees the memory of a failed transfer, which leaves no file.
    auto [name, bytes] = std::move(found->second);
    downloads->open.erase(found);
    if (!m.success) return Recorded::PassOn;
    // Only the last component of the offered name, so a download never lands outside the folder.
    std::string file = std::filesystem::path(name).filename().string();
    // An offered name such as "docs/" has an empty last component, and ".." would name a folder.
    if (file.empty() || file == "." || file == "..") file = "download";
    const auto path = *downloads->folder / file;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    say(fmt::format("dev-server: saved {} ({} bytes, sha256 {})", path.string(), bytes.size(), sha256_hex(bytes)));
    return Recorded::PassOn;
  }));
  // These must stay behind the saving recorders: recorders of a kind run in the order registered,
  // and this one overwrites the base64 text that the chunk recorder decodes.
  f.recorders.push_back(shorten_data<agent_msg::FileDownloadChunk>());
  f.recorders.push_back(shorten_data<agent_msg::FileDownloadResult>());
  return f;
}

}  // namespace jorv::dev_server
