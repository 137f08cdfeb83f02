// soap_upload.cpp - a SOAP request body read as it arrives, its attachments into the store.
#include "soap_upload.hpp"

#include "answers.hpp"
#include "operation_table.hpp"
#include "recorder.hpp"
#include "settings.hpp"
#include "soap_request.hpp"
#include "store.hpp"

#include "soap/dime.hpp"
#include "soap/failure.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace korvane::service {
namespace {

// The most attachments a request may carry: as many as its operation has file parameters
// (named by the SOAPAction; unknown, as many as any operation has).
std::size_t most_attachments(std::string_view soap_action) {
    if (soap_action.size() >= 2 && soap_action.front() == '"' && soap_action.back() == '"')
        soap_action = soap_action.substr(1, soap_action.size() - 2);
    auto files = [](const Operation &op) {
        return static_cast<std::size_t>(std::count_if(op.parameters.begin(), op.parameters.end(),
                                                      [](const Parameter &p) { return p.kind == ParameterKind::file; }));
    };
    if (const Operation *op = find_operation_by_action(soap_action)) return files(*op);
    std::size_t most = 0;
    for (const Operation &op : operations()) most = std::max(most, files(op));
    return most;
}

// Longest type and id of a DIME record the service takes.
constexpr std::size_t kMostDimeName = 256;
// DIME records a request's page lists at most.
constexpr std::size_t kMostDimeShown = 64;

// A POST body as it arrives. A plain body is the envelope, gathered up to its limit; a DIME
// message is read record by record: the first payload is the envelope, each later one goes
// to a .part file in the store as its bytes come. Anything refused is dropped from there on;
// the .part files go with the object unless the store took them.
class SoapUpload final : public BodyReader, private DimeStreamReader::Events {
public:
    SoapUpload(const UploadParts &parts, const HttpHead &head, bool dime)
        : parts_(parts), soap_action_(head.header("SOAPAction")), dime_(dime), reader_(*this),
          most_attachments_(most_attachments(soap_action_)), entry_(Recorder::entry(head)),
          capture_(parts.recorder.capture(head)) {}

    bool body(std::string_view bytes) override {
        received_ += bytes.size();
        capture_->write(bytes);
        if (refusal_) return false;
        if (!dime_) {
            take_envelope(bytes);
            return !refusal_;
        }
        try {
            reader_.feed(bytes);
        } catch (const Failure &failure) {
            refuse_dime(failure);
        } catch (const std::exception &e) {  // an attachment that cannot be written
            if (!refusal_)
                refusal_ = Refusal{code::not_stored,
                                   "the attachment was not stored: " + relative_to_store(e.what(), parts_.settings.store),
                                   500};
        }
        if (refusal_) attachments_.clear();  // their .part files go at once
        return !refusal_;
    }

    HttpResponse finish(bool too_large) override {
        if (too_large)
            refusal_ = Refusal{code::too_large,
                               "the body is larger than the " + std::to_string(parts_.settings.http.max_body) +
                                   " bytes the service accepts",
                               413};
        if (!refusal_ && dime_) {
            try {
                reader_.finish();
            } catch (const Failure &failure) {
                refuse_dime(failure);
            }
        }
        if (!refusal_ && too_many_) refusal_ = std::move(too_many_);
        entry_.body_bytes = received_;
        entry_.envelope = parts_.recorder.shown_envelope(envelope_);
        if (refusal_) {
            attachments_.clear();
            parts_.recorder.refused(std::move(entry_), *refusal_, capture_.get());
            return refusal_reply(*refusal_);
        }
        return parts_.answers.reply(read_request(soap_action_, std::move(envelope_), std::move(attachments_), dime_),
                                    std::move(entry_), capture_.get());
    }

private:
    void refuse_dime(const Failure &failure) {
        if (!refusal_)
            refusal_ = Refusal{code::bad_dime,
                               "malformed DIME message" + (failure.detail().empty() ? std::string() : ": " + failure.detail()),
                               400};
    }

    void take_envelope(std::string_view bytes) {
        const std::size_t limit = std::min<std::uint64_t>(parts_.settings.upload.max_envelope, parts_.settings.http.max_body);
        if (envelope_.size() + bytes.size() > limit) {
            refusal_ = Refusal{code::too_large,
                               "the SOAP envelope is larger than the " + std::to_string(limit) +
                                   " bytes the service accepts",
                               413};
            envelope_.clear();
            envelope_.shrink_to_fit();
            return;
        }
        envelope_.append(bytes);
    }

    // DIME events. A payload is a record, or a chain of chunks, that starts outside a chain.
    // Once the request is refused the events change nothing: the rest of the piece being fed
    // is read through and the engine feeds no more.
    void begin(const DimeStreamReader::Record &record) override {
        if (refusal_) return;
        if (!in_chain_) {
            ++payloads_;
            if (entry_.dime.size() < kMostDimeShown)
                entry_.dime.push_back({record.type.substr(0, 256), record.id.substr(0, 256), 0});
            if (payloads_ == 1 && record.type != kDimeEnvelopeType)
                refusal_ = Refusal{code::bad_dime,
                                   "the first DIME record is not a SOAP envelope: its type is \"" +
                                       record.type.substr(0, 64) + "\", expected \"" + std::string(kDimeEnvelopeType) + "\"",
                                   400};
            if (!refusal_ && (record.type.size() > kMostDimeName || record.id.size() > kMostDimeName))
                refusal_ = Refusal{code::bad_dime,
                                   "DIME record " + std::to_string(payloads_) + " has a type or id longer than " +
                                       std::to_string(kMostDimeName) + " bytes",
                                   400};
            // Bounds before any file is opened: no more attachments than the operation has
            // file parameters (those beyond are read through, to tell a malformed message, and
            // never stored), and no more part files open than the service allows in all.
            if (payloads_ > 1 && !refusal_ && payloads_ - 1 > most_attachments_ && !too_many_)
            {
                too_many_ = Refusal{code::attachments,
                                    "DIME record " + std::to_string(payloads_) + " is one attachment too many: " +
                                        "the operation takes at most " + std::to_string(most_attachments_)};
                attachments_.clear();  // their .part files go at once
            }
            if (payloads_ > 1 && !refusal_ && !too_many_ &&
                PartFile::open_count() >= parts_.settings.upload.max_open_attachments)
                refusal_ = Refusal{code::busy,
                                   "the service is receiving as many attachments as it takes (" +
                                       std::to_string(parts_.settings.upload.max_open_attachments) + "); try again",
                                   503};
            if (payloads_ > 1 && !refusal_ && !too_many_)
                attachments_.push_back({record.type, std::make_unique<PartFile>(parts_.store.directory())});
        }
        in_chain_ = record.chunked;
    }
    void data(std::string_view bytes) override {
        if (refusal_) return;
        if (payloads_ <= kMostDimeShown) entry_.dime.back().length += bytes.size();
        if (payloads_ == 1)
            take_envelope(bytes);
        else if (!too_many_)
            attachments_.back().file->write(bytes);
    }
    void end(const DimeStreamReader::Record &) override {}

    UploadParts parts_;
    std::string soap_action_;
    bool dime_;
    DimeStreamReader reader_;
    std::string envelope_;
    std::vector<ReceivedAttachment> attachments_;
    std::optional<Refusal> refusal_;
    std::uint64_t received_ = 0;
    std::size_t most_attachments_;
    std::optional<Refusal> too_many_;  // the first attachment beyond the operation's files
    std::size_t payloads_ = 0;
    bool in_chain_ = false;
    JournalEntry entry_;
    std::unique_ptr<Journal::Capture> capture_;
};

}  // namespace

std::unique_ptr<BodyReader> soap_upload(const UploadParts &parts, const HttpHead &head, bool dime) {
    return std::make_unique<SoapUpload>(parts, head, dime);
}

}  // namespace korvane::service
