// world.hpp - what every benchmark shares: the sink, the requests the agent sent it (kept to
// replay them through the other clients), the arguments of the measured calls, and the
// files of the upload case.
#pragma once

#include "clients.hpp"
#include "sink.hpp"

#include <korvane/agent.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::bench {

// QueryLimitSpeed's arguments in every client.
inline constexpr const char *kDeviceId = "320100100001";
inline constexpr const char *kDirectId = "01";
inline constexpr const char *kCarType = "02";
inline constexpr std::uint32_t kQueryTimeoutMs = 5000;  // the operation's own time-out

// The files of an upload: six pictures and a video.
struct UploadFiles {
    std::array<std::string, 6> pictures;
    std::string video;
    std::vector<std::string> all() const;  // in attachment order
};
// The names of the upload files in `dir` for a video of `video_bytes`.
UploadFiles upload_file_names(const std::string &dir, std::uint64_t video_bytes);

class World {
public:
    World();
    ~World();

    Sink sink;          // the one every client calls
    Sink second_sink{SinkMode::epoll};  // another build, to see how much the figures hang on the sink
    CapturedRequest query;   // QueryLimitSpeed as the agent sent it
    CapturedRequest mobile;  // writeMobileEPVInfo without attachments, as the agent sent it
    std::string mobile_failure;  // why `mobile` is missing, when it is

    // A fresh agent, logged in at the sink (its session id is the one the sink hands out), on
    // the transport the "transport" option names ("auto": the agent's own for plain http).
    std::unique_ptr<Agent> logged_in_agent(Sink *at = nullptr, const char *transport = "auto");

    // The temporary directory of the upload files, made on first use and removed with the world.
    const std::string &temp_dir();
    // Six 2 MiB pictures of random bytes and a video of `video_bytes` of real data; made once per size.
    UploadFiles upload_files(std::uint64_t video_bytes);

private:
    std::string temp_dir_;
};

World &world();  // the one of this process; made by main()
void make_world();
void drop_world();

// writeMobileEPVInfo with the files given (empty texts attach nothing).
std::string call_mobile(Agent &agent, const UploadFiles *files);

}  // namespace korvane::bench
