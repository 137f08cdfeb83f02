// soap_upload.hpp - the embedded service's reading of a SOAP request body as it arrives: a
// plain envelope gathered up to its limit, or a DIME message record by record with each
// attachment going into its .part file in the store; once whole, the request is checked and
// answered.
#pragma once

#include "http_engine.hpp"

#include <memory>

namespace korvane::service {

class Answers;
class Recorder;
class Store;
struct Settings;

// What an upload works with; all of it outlives the upload.
struct UploadParts {
    const Settings &settings;
    Store &store;
    Recorder &recorder;
    Answers &answers;
};

// The reader of one POST body (`dime`: an application/dime message; else a plain envelope).
std::unique_ptr<BodyReader> soap_upload(const UploadParts &parts, const HttpHead &head, bool dime);

}  // namespace korvane::service
