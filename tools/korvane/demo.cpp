// demo.cpp - `korvane demo`: the embedded service on a free loopback port with a temporary
// store, one agent object running a whole session through all eighteen operations with
// realistic values and real picture and video files, and a table of what came back.
#include "calls.hpp"
#include "commands.hpp"
#include "recode.hpp"
#include "sample_media.hpp"
#include "service.hpp"

#include <korvane/device_key.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

namespace korvane::tool {
namespace {

namespace fs = std::filesystem;

// The session, in the order a device would run it.
constexpr std::string_view kSession[] = {
    "InitTrans",          "QuerySyncTime",      "QueryLimitSpeed",       "QueryViolateSpeed",
    "WriteDeviceStatus",  "NWriteDeviceStatus", "WriteEnvStatus",        "WriteVehicleInfo",
    "NWriteVehicleInfo",  "WriteEPVBaseInfo",   "SyncWriteVehicleInfo",  "NSyncWriteVehicleInfo",
    "WriteVioInfo",       "WriteMoveEPVInfo",   "writeMobileEPVInfo",    "WriteFlux",
    "WriteAlarmInfo",     "CloseTrans",
};
// Ties the list to the count of eighteen, so a name added or dropped stops the build. The spelling
// of the names is not checked here.
static_assert(std::size(kSession) == 18);

// Formats a moment in the host's local time zone, for example "2024-05-06 07:08:09". That is 19
// characters and a terminating zero, well inside the 32-byte buffer.
std::string time_text(std::time_t at) {
    std::tm tm{};
    localtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Every value the session sends, by parameter name (UTF-8).
std::map<std::string, std::string, std::less<>> demo_values(const std::string &key,
                                                             const std::vector<std::string> &pictures,
                                                             const std::string &video) {
    // The clock is read once, so the pass time, the red light's begin 12 seconds earlier and the
    // period begin 300 seconds earlier all fit together.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char vehicle_id[32];
    // The 001 is literal text after the 14 digits of the time: 2024-05-06 07:08:09 gives
    // 20240506070809001.
    std::strftime(vehicle_id, sizeof vehicle_id, "%Y%m%d%H%M%S001", &local);
    std::map<std::string, std::string, std::less<>> v = {
        {"lpszDeviceId", "3201050001"},        {"lpszVehicleId", vehicle_id},
        {"lpszDeviceType", "1"},               {"lpszDirectionId", "01"},
        {"lpszDirectId", "01"},                {"lpszDirectionName", "由南向北"},
        {"lpszDircName", "由南向北"},           {"lpszDriveWayId", "2"},
        {"byDriveWayId", "2"},                 {"lpszLicense", "苏A12345"},
        {"lpszLicenseType", "02"},             {"lpszPassDateTime", time_text(now)},
        {"lpszRedLightBeginTime", time_text(now - 12)}, {"lpszRedLightLast", "12"},
        {"lSpeed", "92"},                      {"lLargeLimitSpeed", "60"},
        {"lMiniLimitSpeed", "80"},             {"lLargeLimSpeed", "60"},
        {"lMiniLimSpeed", "80"},               {"lpszViolationType", "1303"},
        {"lpszViolationType2", ""},            {"lCarLength", "468"},
        {"lpszLicenseColor", "2"},             {"byLicenseColor", "2"},
        {"lpszCarType", "02"},                 {"byCarType", "02"},
        {"lpszPicRemotePath", "ftp://192.0.2.10/pass/3201050001/"},
        {"lpszViolate", "1"},                  {"lpszSendType", "0"},
        {"lpszVioPlaceId", "320105000012"},    {"lpszVioPlaceName", "中山路与北京路路口"},
        {"lbszVioPlaceID", "320105000012"},    {"lbszVioPlaceName", "中山路与北京路路口"},
        {"lpszCarColor", "A"},                 {"lpszTime", time_text(now)},
        {"lpszVehDetectorStatus", "0"},        {"lpszVideoDeviceStatus", "0"},
        {"lpszGatherCardStatus", "0"},         {"lpszNetworkStatus", "0"},
        {"lpszTemperature", "36.5"},           {"lpszEnvId", "ENV-3201050001"},
        {"lpszEnvTarget", "PM2.5"},            {"lpszEnvType", "38"},
        {"lpszDeviceKey", key},                {"lpszPeriodBegin", time_text(now - 300)},
        {"lpszPeriodEnd", time_text(now)},     {"lFlux", "57"},
        {"lpszAlarmDateTime", time_text(now)}, {"lpszBriefCaseDescript", "套牌嫌疑车辆"},
        {"lpszSuspType", "1"},                 {"lpszSuspNo", "BK2024000017"},
        {"lpszAlarmLevel", "2"},               {"lpszPlaceId", "320105000012"},
        {"lpszPlaceName", "中山路与北京路路口"}, {"lpszCollectDept", "320105000000"},
        {"lpszDataSrc", "2"},                  {"lRoadKLMS", "12"},
        {"lRoadMs", "350"},                    {"lpszPoliceID", "051234"},
        {"lpszAdminDivisions", "320105"},      {"lpszMobileNO", "M-07"},
        {"lpszXieJingID", "X-0031"},           {"lpszXieJingName", "王明"},
        {"lpszChaoGaoDanID", ""},              {"lpszVideoLocalPath1", video},
    };
    // Fills the seven numbered picture slots. With the three pictures of the demo, slots 1 to 3
    // get a path and 4 to 7 an empty text; among the numbered remote paths, number 1 alone has a
    // value.
    for (std::size_t i = 0; i < 7; ++i) {
        v["lpszPicLocalPath" + std::to_string(i + 1)] = i < pictures.size() ? pictures[i] : "";
        v["lpszPicRemotePath" + std::to_string(i + 1)] =
            i == 0 ? "ftp://192.0.2.10/alarm/3201050001/1.jpg" : "";
    }
    return v;
}

// A failed open leaves the stream in a failed state, in which write does nothing, so the one test
// after the write reports that case too. The exception ends in the message of demo_command().
void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A directory asked for by name may exist already and is then used as it is; its path is made
// absolute for the messages. With no name, a new directory with a unique name is made.
std::string make_directory(const std::string &wanted) {
    if (!wanted.empty()) {
        fs::create_directories(wanted);
        return fs::absolute(wanted).string();
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-demo-XXXXXX";
    // mkdtemp replaces the six X characters inside the string itself, so after the call pattern is
    // the name of the new directory.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    return pattern;
}

}  // namespace

int demo_command(const DemoOptions &options) {
    fs::path directory;
    std::vector<std::string> pictures;
    std::string video;
    try {
        directory = make_directory(options.directory);
        const fs::path samples = directory / "samples";
        fs::create_directories(samples);
        // The pictures of one pass and a short clip, made here so the demo needs no files.
        for (int i = 1; i <= 3; ++i) {
            const fs::path picture = samples / ("pass-" + std::to_string(i) + ".jpg");
            write_file(picture, make_sample_jpeg(320, 240, i));
            pictures.push_back(picture.string());
        }
        video = (samples / "clip.avi").string();
        write_file(video, make_sample_avi(160, 120, 10, 5));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvane: %s\n", e.what());
        return kExitFailed;
    }

    service::Settings settings;
    settings.store = directory / "store";
    if (options.verbose)
        settings.log = [](std::string_view line) {
            std::fprintf(stderr, "service: %.*s\n", static_cast<int>(line.size()), line.data());
        };
    service::Service service(settings);
    std::string error;
    const bool embedded = options.endpoint.empty();
    if (embedded && !service.start(&error)) {
        std::fprintf(stderr, "korvane: %s\n", error.c_str());
        return kExitFailed;
    }
    const std::string url = embedded ? service.url() : options.endpoint;
    const std::string key = encode_device_key(url);

    ToolAgent tool_agent;
    if (!tool_agent.configure(options.agent, error)) return refuse_usage({error, {}, {}}, options.agent.json);
    const Recoder to_code_page(options.agent.code_page, "UTF-8");
    const auto values = demo_values(key, pictures, video);

    const bool json = options.agent.json;
    if (!json) {
        std::printf("korvane demo: one session against %s at %s\n\n",
                    embedded ? "the embedded service" : "the service", url.c_str());
        std::printf("  %2s  %-22s  %-40s  %9s\n", "#", "operation", "result", "time");
    }
    int failures = 0;
    int number = 0;
    int status = kExitAnswered;  // the class of the first failure of the agent's, else 3
    for (const std::string_view method : kSession) {
        Call call;
        call.operation = find_operation(method);
        for (const Parameter &p : call.operation->parameters) {
            const auto it = values.find(p.name);
            const std::string value = it == values.end() ? std::string() : it->second;
            if (p.is_number())
                call.numbers.emplace(p.name, std::atoi(value.c_str()));
            else
                call.texts.emplace(p.name, to_code_page(value));
        }
        tool_agent.begin_call(method);
        CallReport report = tool_agent.end_call(invoke(tool_agent.agent(), call));
        const bool success = report.outcome == Outcome::answered && report.result.compare(0, 4, "0000") == 0;
        ++number;
        // The demo fails on a reply that is not a success, as --fail-on-reply does.
        if (!success) report.exit = report.ending.exit_code != kExitAnswered ? report.ending.exit_code : kExitReply;
        if (!success) {
            ++failures;
            const int call_status = report.exit;
            if (status == kExitAnswered || (status == kExitReply && call_status != kExitReply)) status = call_status;
        }
        if (json)
            std::printf("%s\n", report_json(report, options.agent.code_page).c_str());
        else
            std::printf("  %2d  %-22.*s  %-40s  %6.1f ms%s\n", number, static_cast<int>(method.size()),
                        method.data(), report.result.c_str(), report.elapsed_ms, success ? "" : "  <- failed");
        std::fflush(stdout);
    }
    service.stop();
    if (json) return status;

    std::printf("\n");
    if (failures == 0)
        std::printf("All %zu operations succeeded.\n", std::size(kSession));
    else
        std::printf("%d of %zu operations did not succeed.\n", failures, std::size(kSession));
    if (!embedded) {
        std::printf("The sample files sent are in %s\n", (directory / "samples").string().c_str());
        return status;
    }
    std::vector<std::string> attachments;
    for (const auto &entry : fs::directory_iterator(settings.store))
        if (entry.is_regular_file() && entry.path().filename() != "records.jsonl")
            attachments.push_back(entry.path().filename().string());
    std::sort(attachments.begin(), attachments.end());
    std::printf("The service stored %llu records in %s\n",
                static_cast<unsigned long long>(service.record_count()),
                (settings.store / "records.jsonl").string().c_str());
    std::printf("and %zu attachments beside them:\n", attachments.size());
    for (const std::string &name : attachments) std::printf("  %s\n", name.c_str());
    std::printf("The sample files sent are in %s\n", (directory / "samples").string().c_str());
    return status;
}

}  // namespace korvane::tool
