// What the server offers: the listing of its working directory and the download
// of one file from it. Everything that touches the file system is here.
#pragma once

#include "printable.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The names of the working directory's entries that a client may be offered:
// regular files (and anything else with the regular-file mode bit), not hidden,
// at most 255 bytes long, in directory order. Empty when the directory cannot be
// opened ("error: opendir()=<errno>" on standard error) or holds none.
std::vector<std::string> list_files();

// Answers a list request whose header has been read: the names as one list
// message, or the error "unable to enumerate files" when there are none.
// True when the reply went out in full.
bool serve_list(int socket);

// Answers a file request whose header has been read; `name_size` bytes of name
// still wait on the connection (at most MAX_MESSAGE_LENGTH - 1). Sends the
// file's bytes as one file message, or an error message when the name cannot
// be served. True when the reply went out in full and the stream is still in
// step; false when the connection must be closed.
bool serve_file(int socket, std::uint32_t name_size);

// Whether `name` may be looked up in the served directory: not empty, not "."
// or "..", and without '/', so it always names an entry of that directory.
bool is_servable_name(std::string_view name);
