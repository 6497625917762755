#include "protocol.h"

#include "log.h"
#include "printable.h"
#include "services.h"

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

// What a handler is given beside the payload.
struct RequestContext {
    bool extensions = false; // whether the extensions are on
    TransferRecord& record;  // what the transfer log says of the request: its name, detail and refusal
};

// How a request's first log line reads, written once its type is in.
enum class Announce {
    NOTHING,     // none
    NAME,        // the handler's name alone ("serve_list")
    NAME_LENGTH, // the handler's name and the payload's size ("serve_file(<5 bytes>)")
    UNEXPECTED,  // "warning: unexpected message (length=N, type=N)"
};

// What the server does with one type of request.
struct RequestKind {
    Type type;
    const char* log_name;     // the transfer log's request=...
    bool extended;            // answered only with the extensions (else unexpected)
    std::uint32_t max_length; // the largest length field accepted
    Announce announce;
    const char* handler; // its name in the log
    bool reads_payload;  // false: complete with its type byte; a payload is the next message
    bool named;          // the transfer log shows its path (name=...)
    bool costly;         // answering it ends the connection's turn
    std::optional<Reply> (*serve)(std::string_view payload, RequestContext& request);
};

namespace
{

// How many requests one call of advance answers at most, so that a client
// sending request after request never holds the others up; the rest are
// answered when the connection is next found ready.
constexpr int REQUESTS_PER_TURN = 16;

std::array<std::uint8_t, HEADER_SIZE> encode_header(std::uint32_t length, Type type)
{
    const LengthField field = encode_length(length);
    std::array<std::uint8_t, HEADER_SIZE> header{};
    std::copy(field.begin(), field.end(), header.begin());
    header.back() = static_cast<std::uint8_t>(type);
    return header;
}

std::uint32_t request_length(const Connection& connection)
{
    LengthField field{};
    std::copy_n(connection.request.begin(), field.size(), field.begin());
    return decode_length(field);
}

Type request_type(const Connection& connection)
{
    return static_cast<Type>(connection.request[LENGTH_FIELD_SIZE]);
}

// The request's bytes: the long buffer once the request has needed it.
std::uint8_t* request_bytes(Connection& connection)
{
    return connection.long_request ? connection.long_request->data() : connection.request.data();
}

// The request's payload, once it is complete.
std::string_view request_payload(const Connection& connection)
{
    const std::uint8_t* bytes =
        connection.long_request ? connection.long_request->data() : connection.request.data();
    return {reinterpret_cast<const char*>(bytes) + HEADER_SIZE, request_length(connection) - 1};
}

// How many bytes of the request must be in before the next step: the length
// field, then the type byte, then the rest of the message. A list request is
// complete with its type: whatever payload its length announces is read as
// the next message.
std::size_t bytes_needed(const Connection& connection)
{
    if (connection.have < HEADER_SIZE) {
        return connection.have < LENGTH_FIELD_SIZE ? LENGTH_FIELD_SIZE : HEADER_SIZE;
    }
    if (connection.kind != nullptr && !connection.kind->reads_payload) {
        return HEADER_SIZE;
    }
    return LENGTH_FIELD_SIZE + request_length(connection);
}

// The name as the transfer log shows it: escaped as every logged name is, and
// with its double quotes escaped too, so that it can stand between quotes.
std::string quoted_name(std::string_view text)
{
    std::string out = "\"";
    for (const char c : printable_name(text)) {
        if (c == '"') {
            out += "\\x22";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The transfer log's line for the connection's request, if one has started,
// and the start of the next.
void log_transfer(Connection& connection, const Serving& serving, long long now, std::string_view end)
{
    TransferRecord& record = connection.record;
    if (serving.transfer_log && !record.request.empty()) {
        std::string line = log_text("transfer peer=", connection.peer, " request=", record.request);
        if (record.named) {
            // Before its name has come in full, a request has none.
            line += " name=" + (record.name.empty() ? std::string("\"\"") : record.name);
        }
        line += record.detail;
        line +=
            log_text(" bytes=", connection.reply.payload_sent, " ms=", now - record.started_ms, " end=", end);
        if (!record.refusal.empty()) {
            line += " error=" + quoted_name(record.refusal);
        }
        log_err(line);
    }
    record = TransferRecord{};
}

void close_connection(Connection& connection, const Serving& serving, long long now, std::string_view end)
{
    log_transfer(connection, serving, now, end);
    connection.phase = Phase::CLOSED;
}

// Back to waiting for the next request. The idle clock starts again only when
// `answered`: a message that gets no reply is no activity, so a client that
// sends nothing else cannot hold its connection beyond the idle limit.
void next_request(Connection& connection, long long now, bool answered)
{
    connection.phase = Phase::READING_REQUEST;
    connection.have = 0;
    connection.kind = nullptr;
    connection.request_deadline_ms = 0;
    connection.reply = Reply{};
    connection.long_request.reset();
    if (answered) {
        connection.idle_since_ms = now;
    }
}

// What the log says after a receive failed while reading the payload of an
// unexpected message.
void after_failed_receive(const Connection& connection)
{
    if (connection.kind != nullptr && connection.kind->announce == Announce::UNEXPECTED) {
        log_err("error: process_unexpected_message: unable to receive body");
    }
}

// What the log says after a reply failed: which part of a list did not go out.
void after_failed_send(const Connection& connection)
{
    if (connection.reply.type != Type::LIST) {
        return;
    }
    const std::size_t reached = connection.reply.header_done;
    const char* part = reached < LENGTH_FIELD_SIZE ? "length" : reached < HEADER_SIZE ? "type" : "body";
    log_err("error: serve_list: unable to send ", part);
}

// ---- The handlers ------------------------------------------------------------
//
// Each request type the server answers has a handler: it takes the request's
// payload (and what it may tell the transfer log, in `request`) and returns
// the reply, or nothing for a message that gets none. Handlers never touch
// the connection: they decide the reply, and the connection sends it.

// An error reply with `text`, noted as the request's refusal.
Reply refuse(RequestContext& request, std::string_view text)
{
    request.record.refusal = text;
    return error_reply(text);
}

// Refuses a request whose file or directory could not be opened, with
// `refusal`. Out of descriptors, the log says so, and a client of the
// extensions is told the server is busy, which it may try again.
Reply refuse_unopened(RequestContext& request, std::string_view handler, int open_error,
                      std::string_view refusal)
{
    if (lacks_descriptors(open_error)) {
        log_err("error: ", handler, ": no descriptor left (open()=", open_error, ")");
        if (request.extensions) {
            refusal = SERVER_BUSY;
        }
    }
    return refuse(request, refusal);
}

// A list: counted a step at a time before its header can be written (the
// reply's `list`, see count_step).
std::optional<Reply> serve_list(std::string_view /*payload*/, RequestContext& /*request*/)
{
    Reply reply;
    reply.type = Type::LIST;
    reply.list = std::make_unique<ListBuild>();
    return reply;
}

std::optional<Reply> serve_file(std::string_view payload, RequestContext& request)
{
    // The name ends at its first zero byte.
    const std::string name(payload.substr(0, payload.find('\0')));
    log_err("\t -> serve_file(", printable_name(name), ")");
    request.record.name = quoted_name(name);
    ServedFile file = open_served_file(name, request.extensions ? Naming::PATH : Naming::NAME);
    if (!file.contents) {
        return refuse_unopened(request, "serve_file", file.open_error, file.refusal);
    }
    const std::uint64_t size = file.version.size;
    if (!fits_file_reply(size)) {
        return refuse(request, TOO_LARGE);
    }
    return file_reply(Type::FILE, {}, std::move(file.contents), FilePart{0, size}, "serve_file",
                      log_text("info: serve_file: file size is ", size));
}

std::optional<Reply> serve_hello(std::string_view /*payload*/, RequestContext& /*request*/)
{
    log_err("serve_hello");
    Greeting greeting;
    greeting.features = FEATURE_PATHS | FEATURE_DIRECTORY | FEATURE_RANGES | FEATURE_SIGNATURES;
    return memory_reply(Type::HELLO, {encode_greeting(greeting)});
}

// A byte range: the same opening and checks as a file request, and the same
// reply from the file, with the file's version and the offset before the bytes.
std::optional<Reply> serve_range(std::string_view payload, RequestContext& request)
{
    RangeRequest range;
    const bool decoded = decode_range_request(payload, range);
    log_err("\t -> serve_range(", printable_name(range.path), ")");
    request.record.name = quoted_name(range.path);
    request.record.detail = log_text(" offset=", range.offset, " length=", range.length);
    if (!decoded || range.length > std::numeric_limits<std::uint64_t>::max() - range.offset) {
        return refuse(request, RANGE_INVALID);
    }
    ServedFile file = open_served_file(std::string(range.path), Naming::PATH);
    if (!file.contents) {
        return refuse_unopened(request, "serve_range", file.open_error, file.refusal);
    }
    const std::uint64_t size = file.version.size;
    if (range.offset > size) {
        return refuse(request, RANGE_PAST_END);
    }
    const std::uint64_t count = std::min({range.length, size - range.offset, MAX_RANGE_DATA});
    std::string head;
    put_version(head, file.version);
    put_big_endian(head, range.offset);
    return file_reply(Type::RANGE, std::move(head), std::move(file.contents), FilePart{range.offset, count},
                      "serve_range",
                      log_text("info: serve_range: ", count, " bytes from ", range.offset, " of ", size));
}

std::optional<Reply> serve_directory(std::string_view payload, RequestContext& request)
{
    DirectoryRequest directory;
    const bool decoded = decode_directory_request(payload, directory);
    log_err("\t -> serve_directory(", printable_name(directory.path), ")");
    request.record.name = quoted_name(directory.path);
    request.record.detail = log_text(" cookie=", directory.cookie);
    std::string page;
    std::size_t entries = 0;
    int open_error = 0;
    if (!decoded || !directory_page(directory.path, directory.cookie, page, entries, open_error)) {
        return refuse_unopened(request, "serve_directory", open_error, DIRECTORY_INACCESSIBLE);
    }
    log_err("info: serve_directory: ", entries, " entries");
    return memory_reply(Type::DIRECTORY, {std::move(page)});
}

// A file's signature: opened and checked as a range is, then computed a step
// a turn (the reply's `signing`, see hash_step).
std::optional<Reply> serve_signature(std::string_view payload, RequestContext& request)
{
    auto work = std::make_unique<SignatureWork>();
    std::string_view path;
    std::string_view refusal;
    const SignatureStep step = start_signature_request(*work, payload, path, refusal);
    SignatureRequest asked;
    decode_signature_request(payload, asked);
    log_err("\t -> serve_signature(", printable_name(path), ")");
    request.record.name = quoted_name(path);
    request.record.detail = log_text(" first=", asked.first, " most=", asked.most);
    if (step == SignatureStep::REFUSED) {
        return refuse(request, refusal);
    }
    if (step == SignatureStep::DONE) {
        // Known already: the hash alone, or a page kept from an earlier request.
        log_err("info: serve_signature: ",
                signature_page_blocks(work->head.first, work->request.most, work->head.block_count),
                " blocks from ", work->head.first, " of ", work->head.block_count);
        return memory_reply(Type::SIGNATURE, signature_page(*work));
    }
    Reply reply;
    reply.type = Type::SIGNATURE;
    reply.signing = std::move(work);
    return reply;
}

// A message of a type the server does not serve: its payload is logged as a
// hex dump, one log line per dump line, and it gets no reply.
std::optional<Reply> process_unexpected_message(std::string_view payload, RequestContext& /*request*/)
{
    if (payload.empty()) {
        return std::nullopt;
    }
    std::ostringstream dump;
    hex_dump(dump, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    std::istringstream lines(dump.str());
    for (std::string line; std::getline(lines, line);) {
        log_err(line);
    }
    return std::nullopt;
}

// ---- The table of request kinds ------------------------------------------------

// Every request type the server answers. To add one: give it a Type
// (wire/extensions.h, with its payload's encoding), write its handler above
// (payload in, reply out; refusals through refuse), add its row here, and
// say in its row whether it is extended, how long it may be, how it is
// announced, and whether it is costly (touches more than one file: it then
// ends its connection's turn). Its log texts go in fileserver(8), its bytes
// in docs/protocol.md.
constexpr std::array<RequestKind, 6> REQUEST_KINDS{{
    {Type::FILE, "file", false, MAX_MESSAGE_LENGTH, Announce::NAME_LENGTH, "serve_file", true, true, false,
     serve_file},
    {Type::LIST, "list", false, MAX_MESSAGE_LENGTH, Announce::NAME, "serve_list", false, false, true,
     serve_list},
    {Type::HELLO, "hello", true, MAX_EXTENDED_MESSAGE_LENGTH, Announce::NOTHING, "serve_hello", true, false,
     false, serve_hello},
    {Type::DIRECTORY, "directory", true, MAX_EXTENDED_MESSAGE_LENGTH, Announce::NAME_LENGTH,
     "serve_directory", true, true, true, serve_directory},
    {Type::RANGE, "range", true, MAX_EXTENDED_MESSAGE_LENGTH, Announce::NAME_LENGTH, "serve_range", true,
     true, false, serve_range},
    {Type::SIGNATURE, "signature", true, MAX_EXTENDED_MESSAGE_LENGTH, Announce::NAME_LENGTH,
     "serve_signature", true, true, true, serve_signature},
}};

// Any other type: logged and not answered.
constexpr RequestKind UNEXPECTED{Type::ERROR,
                                 "unexpected",
                                 false,
                                 MAX_MESSAGE_LENGTH,
                                 Announce::UNEXPECTED,
                                 "process_unexpected_message",
                                 true,
                                 false,
                                 false,
                                 process_unexpected_message};

// The kind of a request of `type`.
const RequestKind& kind_of(Type type, const Serving& serving)
{
    for (const RequestKind& kind : REQUEST_KINDS) {
        if (kind.type == type && (!kind.extended || serving.extensions)) {
            return kind;
        }
    }
    return UNEXPECTED;
}

// The largest length field any request may have.
std::uint32_t longest_request(const Serving& serving)
{
    std::uint32_t most = UNEXPECTED.max_length;
    for (const RequestKind& kind : REQUEST_KINDS) {
        if (!kind.extended || serving.extensions) {
            most = std::max(most, kind.max_length);
        }
    }
    return most;
}

// ---- Reading and answering a request -----------------------------------------

// A list reply whose entries are read again as they are sent: `list` counted
// and rewound, its header announcing the count.
Reply streamed_list_reply(std::unique_ptr<ListBuild> list)
{
    Reply reply;
    reply.type = Type::LIST;
    // count_list keeps the size within the length field.
    reply.header = encode_header(static_cast<std::uint32_t>(list->size + 1), Type::LIST);
    reread_list(*list);
    reply.list = std::move(list);
    return reply;
}

// One step of counting a list; once the whole directory is counted, the
// reply starts: from what was kept, or read again as it is sent.
void count_step(Connection& connection, long long now)
{
    ListBuild& list = *connection.reply.list;
    const ListStep step = count_list(list);
    connection.progress.last_progress_ms = now;
    connection.turn_over = true;
    if (step == ListStep::MORE) {
        return;
    }
    if (step == ListStep::FAILED || list.size == 0) {
        connection.record.refusal = NO_FILES;
        begin_reply(connection, error_reply(NO_FILES), now);
        return;
    }
    if (list_is_kept(list)) {
        std::string entries = std::move(list.kept);
        begin_reply(connection, memory_reply(Type::LIST, {std::move(entries)}), now);
        return;
    }
    begin_reply(connection, streamed_list_reply(std::move(connection.reply.list)), now);
}

// One step of computing a signature page; once it is complete (or refused)
// its reply starts.
void hash_step(Connection& connection, long long now)
{
    SignatureWork& work = *connection.reply.signing;
    std::string_view refusal;
    const SignatureStep step = advance_signature(work, SIGNATURE_STEP_BYTES, refusal);
    connection.progress.last_progress_ms = now;
    connection.turn_over = true;
    if (step == SignatureStep::MORE) {
        return;
    }
    if (step == SignatureStep::REFUSED) {
        connection.record.refusal = refusal;
        begin_reply(connection, error_reply(refusal), now);
        return;
    }
    const std::uint64_t blocks =
        signature_page_blocks(work.head.first, work.request.most, work.head.block_count);
    log_err("info: serve_signature: ", blocks, " blocks from ", work.head.first, " of ",
            work.head.block_count);
    begin_reply(connection, memory_reply(Type::SIGNATURE, signature_page(work)), now);
}

// Ends the connection on a message whose length field cannot be served.
void reject_message(Connection& connection, const Serving& serving, long long now, const char* fault)
{
    log_err("error: ", fault);
    connection.record.request = "invalid";
    connection.record.refusal = fault;
    close_connection(connection, serving, now, "invalid");
}

// Answers the complete request with its kind's handler: a reply starts (a
// list is counted first), or, for a message that gets none, the connection
// waits for the next request. False when a reply has started.
bool answer(Connection& connection, const RequestKind& kind, const Serving& serving, long long now)
{
    RequestContext request{serving.extensions, connection.record};
    std::optional<Reply> reply = kind.serve(request_payload(connection), request);
    if (!reply) {
        log_transfer(connection, serving, now, "done");
        next_request(connection, now, false);
        return true;
    }
    if (kind.costly) {
        connection.turn_over = true;
    }
    if (reply->list) {
        connection.reply = std::move(*reply);
        connection.phase = Phase::COUNTING_LIST;
        count_step(connection, now);
        return false;
    }
    if (reply->signing) {
        connection.reply = std::move(*reply);
        connection.phase = Phase::HASHING;
        hash_step(connection, now);
        return false;
    }
    begin_reply(connection, std::move(*reply), now);
    return false;
}

// The first step once the type byte is in: its kind, its length limit, the
// buffer for a long request, its first log line. False when the connection
// is closed.
bool announce(Connection& connection, const Serving& serving, long long now)
{
    const std::uint32_t length = request_length(connection);
    const Type type = request_type(connection);
    const RequestKind& kind = kind_of(type, serving);
    if (length > kind.max_length) {
        reject_message(connection, serving, now, "message too long");
        return false;
    }
    if (length > MAX_MESSAGE_LENGTH) {
        // Only an extended request comes here; its header moves with it.
        connection.long_request = std::make_unique<LongRequest>();
        std::copy_n(connection.request.begin(), HEADER_SIZE, connection.long_request->begin());
    }
    connection.kind = &kind;
    connection.record.request = kind.log_name;
    connection.record.named = kind.named;
    switch (kind.announce) {
    case Announce::NOTHING:
        break;
    case Announce::NAME:
        log_err(kind.handler);
        break;
    case Announce::NAME_LENGTH:
        log_err(kind.handler, "(<", length - 1, " bytes>)");
        break;
    case Announce::UNEXPECTED:
        log_err("warning: unexpected message (length=", length, ", type=", static_cast<unsigned>(type), ")");
        break;
    }
    return true;
}

// Takes the step the request's bytes so far allow. False when the connection
// is closed or a reply has started; true to read on.
bool take_step(Connection& connection, const Serving& serving, long long now)
{
    if (connection.have == LENGTH_FIELD_SIZE) {
        // Every message has at least its type byte; a length of 0 is malformed
        // and the stream cannot be resynchronised after it. The limit of the
        // type is checked once it is in.
        const std::uint32_t length = request_length(connection);
        const char* fault = length > longest_request(serving) ? "message too long"
                            : length == 0                     ? "message too short"
                                                              : nullptr;
        if (fault != nullptr) {
            reject_message(connection, serving, now, fault);
            return false;
        }
        return true;
    }
    if (connection.kind == nullptr) {
        if (!announce(connection, serving, now)) {
            return false;
        }
        if (connection.kind->reads_payload) {
            return true;
        }
    }
    return answer(connection, *connection.kind, serving, now);
}

// Reads what has arrived of requests and takes their steps. False when the
// connection waits for bytes or is closed; true when a reply has started.
bool read_request(Connection& connection, const Serving& serving, long long now)
{
    for (;;) {
        const std::size_t before = connection.have;
        const Io io = receive_available(connection.socket, request_bytes(connection),
                                        bytes_needed(connection), connection.have);
        if (connection.have > before) {
            if (before == 0) {
                connection.request_deadline_ms =
                    serving.limits.request_ms > 0 ? now + serving.limits.request_ms : 0;
                connection.record.request = "unknown";
                connection.record.started_ms = now;
            }
            connection.last_byte_ms = now;
        }
        if (io == Io::FAILED) {
            after_failed_receive(connection);
            close_connection(connection, serving, now, "cut");
            return false;
        }
        if (io == Io::WAIT) {
            return false;
        }
        if (!take_step(connection, serving, now)) {
            return connection.phase == Phase::SENDING_REPLY;
        }
    }
}

// Holds back the replies from now on so that they share segments with the
// replies after them.
void hold(Connection& connection)
{
    if (!connection.holding) {
        hold_replies(connection.socket);
        connection.holding = true;
    }
}

// Sends at once whatever of the replies the system still holds back.
void push(Connection& connection)
{
    end_reply(connection.socket, connection.holding);
    connection.holding = false;
}

// Once a reply is all handed over: held back when the next request's bytes
// have already come, to leave with the replies after it; else pushed.
void after_reply(Connection& connection)
{
    if (has_unread_bytes(connection.socket)) {
        hold(connection);
    } else {
        push(connection);
    }
}

// Whether replies held back may stay so when the connection's turn ends: only
// while it goes straight on, with a reply still to send or a request whose
// bytes have come. Not while it waits for the peer, nor while a list or a
// signature is worked out a step a turn. A closed connection sends all it
// holds as it closes.
bool may_keep_holding(const Connection& connection)
{
    switch (connection.phase) {
    case Phase::SENDING_REPLY:
    case Phase::CLOSED:
        return true;
    case Phase::READING_REQUEST:
        return has_unread_bytes(connection.socket);
    case Phase::COUNTING_LIST:
    case Phase::HASHING:
        break;
    }
    return false;
}

void fail_reply(Connection& connection, const Serving& serving, long long now, std::string_view end)
{
    after_failed_send(connection);
    close_connection(connection, serving, now, end);
}

// Sends what the system takes of the reply. True once it is all out and the
// connection waits for the next request.
bool send_reply(Connection& connection, const Serving& serving, long long now)
{
    Reply& reply = connection.reply;
    Io io = send_available(connection.socket, reply.header.data(), reply.header.size(), reply.header_done,
                           connection.progress, now);
    if (io != Io::DONE) {
        if (io == Io::FAILED) {
            fail_reply(connection, serving, now, "cut");
        }
        return false;
    }
    if (!reply.sent_note.empty()) {
        log_err(reply.sent_note);
        reply.sent_note.clear();
    }
    for (;;) {
        while (reply.block < reply.blocks.size()) {
            const std::string& block = reply.blocks[reply.block];
            const std::size_t before = reply.block_done;
            io = send_available(connection.socket, reinterpret_cast<const std::uint8_t*>(block.data()),
                                block.size(), reply.block_done, connection.progress, now);
            reply.payload_sent += reply.block_done - before;
            if (io != Io::DONE) {
                if (io == Io::FAILED) {
                    fail_reply(connection, serving, now, "cut");
                }
                return false;
            }
            ++reply.block;
            reply.block_done = 0;
        }
        if (!reply.list || reply.list->left == 0) {
            break;
        }
        // The next step of a list read again as it goes out: one costly step
        // a turn.
        if (connection.turn_over) {
            return false;
        }
        connection.turn_over = true;
        reply.blocks.resize(1);
        reply.block = 0;
        const ListStep step = next_list_entries(*reply.list, reply.blocks.front());
        connection.progress.last_progress_ms = now;
        if (step == ListStep::FAILED) {
            close_connection(connection, serving, now, "failed");
            return false;
        }
    }
    if (reply.file) {
        int error = 0;
        const std::uint64_t before = reply.file_part.left;
        const FileSend sent = send_file_available(connection.socket, *reply.file, reply.file_part,
                                                  connection.progress, now, error);
        reply.payload_sent += before - reply.file_part.left;
        switch (sent) {
        case FileSend::DONE:
            break;
        case FileSend::WAIT:
            return false;
        case FileSend::FAILED:
            fail_reply(connection, serving, now, "cut");
            return false;
        case FileSend::ENDED_EARLY:
            log_err("error: ", reply.handler, ": file ended ", reply.file_part.left, " bytes early");
            close_connection(connection, serving, now, "failed");
            return false;
        case FileSend::READ_FAILED:
            log_err("error: ", reply.handler, ": I/O failure ", error);
            close_connection(connection, serving, now, "failed");
            return false;
        }
    }
    after_reply(connection);
    log_transfer(connection, serving, now, connection.record.refusal.empty() ? "done" : "refused");
    next_request(connection, now, true);
    return true;
}

} // namespace

Reply memory_reply(Type type, std::vector<std::string> blocks)
{
    std::uint64_t size = 0;
    for (const std::string& block : blocks) {
        size += block.size();
    }
    Reply reply;
    reply.type = type;
    reply.header = encode_header(static_cast<std::uint32_t>(size + 1), type);
    reply.blocks = std::move(blocks);
    return reply;
}

Reply error_reply(std::string_view text)
{
    // Length fields are 32-bit by definition; the texts in use are a few bytes.
    return memory_reply(Type::ERROR, {std::string(text)});
}

Reply file_reply(Type type, std::string head, OwnedFd file, FilePart part, std::string handler,
                 std::string sent_note)
{
    Reply reply;
    reply.type = type;
    // The callers keep 1 + head + count within the 32-bit length field.
    reply.header = encode_header(static_cast<std::uint32_t>(1 + head.size() + part.left), type);
    if (!head.empty()) {
        reply.blocks.push_back(std::move(head));
    }
    reply.file = std::move(file);
    reply.file_part = part;
    reply.handler = std::move(handler);
    reply.sent_note = std::move(sent_note);
    return reply;
}

void begin_reply(Connection& connection, Reply reply, long long now)
{
    connection.reply = std::move(reply);
    connection.phase = Phase::SENDING_REPLY;
    connection.progress.last_progress_ms = now;
}

void start_connection(Connection& connection, int socket, std::string peer, long long now)
{
    connection = Connection{};
    connection.socket = socket;
    connection.peer = std::move(peer);
    connection.idle_since_ms = now;
}

void advance(Connection& connection, const Serving& serving, long long now)
{
    connection.turn_over = false;
    for (int turn = 0; turn < REQUESTS_PER_TURN && connection.phase != Phase::CLOSED; ++turn) {
        if (connection.phase == Phase::COUNTING_LIST) {
            count_step(connection, now);
        }
        if (connection.phase == Phase::HASHING) {
            hash_step(connection, now);
        }
        if (connection.phase == Phase::READING_REQUEST && !read_request(connection, serving, now)) {
            break;
        }
        if (connection.phase == Phase::SENDING_REPLY && !send_reply(connection, serving, now)) {
            break;
        }
        if (connection.turn_over) {
            break;
        }
    }
    if (connection.holding && !may_keep_holding(connection)) {
        push(connection);
    }
    if ((connection.phase == Phase::SENDING_REPLY || connection.phase == Phase::COUNTING_LIST ||
         connection.phase == Phase::HASHING) &&
        serving.limits.idle_ms > 0) {
        // The wait for the peer starts: count what it has taken so far, and
        // again every PROGRESS_CHECK_MS.
        check_peer_progress(connection.socket, connection.progress, now);
        connection.next_check_ms = now + PROGRESS_CHECK_MS;
    }
}

Deadline next_deadline(const Connection& connection, const Serving& serving)
{
    // The earlier of two, `first` on a tie; at 0 is none.
    const auto earliest = [](Deadline first, Deadline second) {
        return first.at == 0 || (second.at != 0 && second.at < first.at) ? second : first;
    };
    const long long idle = serving.limits.idle_ms;
    switch (connection.phase) {
    case Phase::READING_REQUEST:
        if (idle == 0 && connection.have == 0) {
            return {};
        }
        if (connection.have == 0) {
            return {connection.idle_since_ms + idle, Due::IDLE};
        }
        return earliest({connection.request_deadline_ms, Due::REQUEST},
                        idle > 0 ? Deadline{connection.last_byte_ms + idle, Due::IDLE} : Deadline{});
    case Phase::COUNTING_LIST:
    case Phase::HASHING:
    case Phase::SENDING_REPLY:
        if (idle == 0) {
            return {};
        }
        // A count of progress comes first: it may move the stall.
        return earliest({connection.next_check_ms, Due::PROGRESS_CHECK},
                        {connection.progress.last_progress_ms + idle, Due::STALLED});
    case Phase::CLOSED:
        break;
    }
    return {};
}

void on_deadline(Connection& connection, const Serving& serving, long long now)
{
    // At most a count of progress, and then what is due after it.
    for (int looked = 0; looked < 2; ++looked) {
        const Deadline due = next_deadline(connection, serving);
        if (due.at == 0 || now < due.at) {
            return;
        }
        switch (due.why) {
        case Due::NONE:
            return;
        case Due::IDLE:
        case Due::REQUEST:
            report_receive_failure(due.why == Due::REQUEST ? ETIMEDOUT : EAGAIN);
            after_failed_receive(connection);
            close_connection(connection, serving, now, "timeout");
            return;
        case Due::PROGRESS_CHECK:
            check_peer_progress(connection.socket, connection.progress, now);
            connection.next_check_ms = now + PROGRESS_CHECK_MS;
            break;
        case Due::STALLED:
            // A count that is due as well comes first: the peer may have
            // taken bytes since the last one.
            if (now >= connection.next_check_ms) {
                check_peer_progress(connection.socket, connection.progress, now);
                connection.next_check_ms = now + PROGRESS_CHECK_MS;
                break;
            }
            report_send_failure(EAGAIN);
            connection.given_up = true;
            fail_reply(connection, serving, now, "timeout");
            return;
        }
    }
}

void stop_connection(Connection& connection, const Serving& serving, long long now)
{
    close_connection(connection, serving, now, "stopped");
}

void hex_dump(std::ostream& stream, const std::uint8_t* data, std::size_t count)
{
    const char fill = stream.fill('0');
    stream << std::hex;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && i % 16 == 0) {
            stream << '\n';
        }
        stream << std::setw(2) << static_cast<unsigned>(data[i]);
    }
    stream << std::dec;
    stream.fill(fill);
}
