/*
 * Holds the two things a user or a calling script sees of the command line apart from the
 * transfers themselves: the help text and the number the process ends with. The text is one
 * constant string, and exit_status is a pure mapping from a Failure value to an int, so neither
 * keeps state or needs any set-up call first. They are tied together by the exit status table at
 * the end of the text, which spells out by hand the numbers that the mapping takes from the
 * constants in usage.h. A changed or added status therefore has to be edited in the header, in the
 * switch and in the table.
 */
#include "usage.h"

#include <cstdlib>

namespace fileclient
{

// A raw string literal, so line breaks, quotes and backslashes reach the user as typed: the \x0a
// in the list example stays four characters and does not become a newline. The text starts right
// after the opening parenthesis to avoid a blank first line, and a closing parenthesis directly
// followed by a double quote anywhere inside would end it early. A const pointer at namespace
// scope has internal linkage by default; the extern declaration in usage.h is what makes this one
// visible to other files. Defaults are typed in by hand too: 30 and 5 seconds match
// idle_timeout{30000} and connect_timeout{5000} in transport.h.
const char* const USAGE_TEXT = R"(Usage: fileclient [OPTION]... list [-U] [-0]
       fileclient [OPTION]... get NAME... [-n] [-j N] [--in-flight=N]
                                        [-o FILE|DIRECTORY|-]
       fileclient [OPTION]... get --all [-n] [-j N] [--in-flight=N]
                                        [-o DIRECTORY]
       fileclient [OPTION]... mirror DIRECTORY [-n] [-j N] [--in-flight=N]
                                        [--delete] [--modify-window=SECS]
                                        [--checksum]
Lists or fetches the files of a fileserver.

Commands:
  list                 the names of the served files, one a line, sorted; on
                       a terminal a name that must be escaped is shown as a
                       shell reads it back ($'new\x0aline'); into a pipe a name
                       holding a newline is left out with a warning (use -0)
  get NAME...          fetch files by name; each is saved under its own name
                       in the current directory
  get --all            fetch every listed file (into -o DIRECTORY, else here)
  mirror DIRECTORY     fetch every listed file into DIRECTORY (made if it is
                       missing) and end with a summary line; from a server
                       with the extensions, the whole tree, only the files
                       whose size or time differ, each with the server's time;
                       from one without them, the top level only (it says so)

Options:
  -H, --host=HOST      server address or name (default: $HOST, else 127.0.0.1)
  -p, --port=PORT      server port (default: $PORT, else 5000)
  -o, --output=PATH    get: write to PATH (one NAME), into the directory PATH,
                       to standard output with -o -, or every file into an
                       existing device, FIFO or socket (-o /dev/null)
  -j, --parallel=N     get, mirror: fetch up to N files at once, each over a
                       connection of its own (default 1: one connection); a
                       single file of 16 MiB or more from a server with
                       ranges comes in N parts at once
      --in-flight=N    get, mirror: keep up to N file requests outstanding on
                       each connection, their replies read as they come
                       (default 256; 1: ask for one file at a time)
      --retry=N        try a request again up to N times after a refused or
                       reset connection, a reply cut short or no reply in
                       time, waiting 1 s, 2 s, 4 s... (at most 30 s); a file
                       cut short goes on from the bytes written when the
                       server has ranges and the file is unchanged, else it
                       is fetched again from its start (default 0)
      --delete         mirror: remove the regular files in DIRECTORY that
                       the server no longer has (never hidden files, never
                       through or of a symbolic link)
      --modify-window=SECS
                       mirror: take times at most SECS apart for the same
                       (default 0: equal to the precision with which the
                       local file system keeps times, found out by the mirror)
      --checksum       mirror: decide what changed by size and content hash,
                       not time (from a server that offers hashes)
      --whole-file     get, mirror: never rebuild a file from the blocks of
                       the local file it replaces (by default a file of 1 MiB
                       or more is, from a server that offers signatures)
  -n, --no-clobber     get, mirror: leave existing files alone (a note, not
                       an error)
  -U, --unsorted       list: in the server's order instead of sorted
  -0, --null           list: end each name with a NUL byte, not a newline
  -q, --quiet          no progress line (shown only on a terminal anyway),
                       no summary after a mirror, no note for a kept file
  -t, --timeout=SECS   give up when the server sends nothing for SECS (30;
                       0: no limit)
      --connect-timeout=SECS
                       give up connecting after SECS (5; 0: no limit)
      --tls            speak TLS (1.2 or later) to the server, which must show
                       a certificate valid for HOST from a trusted issuer
      --cacert=FILE    trust the CA certificates in FILE (PEM), not the
                       system's trust store
      --servername=NAME
                       the name the server's certificate must carry, when
                       HOST is an address or another name
      --cert=FILE      present the client certificate in FILE (PEM)
      --key=FILE       its private key (PEM; default: in the --cert FILE)
      --insecure       check neither certificate nor name (said at every use)
  -h, --help           show this help and exit
  -V, --version        show the version and exit

A file is written to a temporary file beside its target and renamed into
place only when every byte the server announced has arrived and, from a server
that offers hashes, its XXH3-128 is the server's (a mismatch is fetched again
once, then fails). An existing file is replaced only if you may write to it,
and keeps its permissions; a device, FIFO or socket (-o /dev/null) is written
into, never replaced.

Exit status:
  0  success
  2  usage error
  3  local file error (cannot create or write the output)
  4  network error (cannot connect, time-out, connection closed early)
  5  the server answered with an error (its text is shown)
  6  protocol error (the reply does not follow the message format, or a file
     fetched twice does not match the server's hash)
  7  TLS error (the handshake failed or the server's certificate was refused:
     unknown issuer, name mismatch, expired; no client certificate)
After a failure the status is the first failed file's, in the order given.
After a server error or a local file error for one file, the other files
are still fetched; a network, protocol or TLS error that retries did not get
past ends the run. A refusal by the server and a local error are never retried.
)";

// Takes a single failure, so when several files failed the caller has to choose which one counts
// before calling; the help text promises the first in the order given.
int exit_status(Failure failure)
{
    // There is no default label, so GCC and Clang with -Wswitch can point out an enumerator of
    // Failure that has no case here.
    switch (failure) {
    // The one value that yields 0; every other path returns a nonzero status, which is what a
    // shell's && relies on.
    case Failure::NONE:
        return EXIT_SUCCESS;
    case Failure::USAGE:
        return EXIT_USAGE;
    case Failure::LOCAL:
        return EXIT_LOCAL;
    // Two kinds share status 4, so a script cannot tell an interrupted run from a network failure
    // by the number alone.
    case Failure::NETWORK:
    case Failure::INTERRUPTED:
        return EXIT_NETWORK;
    // A refusal by the server gives 5, while a reply that breaks the message format gives 6.
    case Failure::SERVER:
        return EXIT_SERVER;
    case Failure::PROTOCOL:
        return EXIT_PROTOCOL;
    // Kept apart from status 4, so that a refused certificate (7) can be told from a server that
    // cannot be reached.
    case Failure::TLS:
        return EXIT_TLS;
    }
    // Reached only by a value that matches no case, since each case returns. Without this line
    // such a value would run off the end of a non-void function, which is undefined behaviour. On
    // POSIX systems EXIT_FAILURE is 1, a number the help text's table does not use.
    return EXIT_FAILURE;
}

} // namespace fileclient
