#pragma once
// Identities kept in the server's state folder, so a restarted server shows
// its clients the certificate they pinned, and a user who trusts its HTTPS
// front's authority once keeps trusting it.
#include "async/error.hpp"
#include "core/certificate.hpp"

#include <functional>
#include <string>

namespace devserver {

// The identity kept in `dir`/`name` (its private key and certificate chain in
// one PEM file, readable by the owner only). When there is none, or the one
// there has expired, `make` makes a new one and it is kept. Two servers that
// start together keep one identity between them: the first file in place wins.
// A file that cannot be read or parsed is an error, not replaced: a new
// identity would silently change the pin every client was given.
async::Result<ServerCertificate> keptIdentity(const std::string& dir, const std::string& name,
                                              const std::function<async::Result<ServerCertificate>()>& make);

// Writes `text` to `path` in one step (a temporary file renamed into place),
// readable by everyone: for what a user hands to other programs.
async::Error writePublicFile(const std::string& path, const std::string& text);

// Where the program keeps its state unless told otherwise:
// $XDG_CACHE_HOME/velmora-devserver, else ~/.cache/velmora-devserver; empty
// when neither variable is set.
std::string defaultStateDir();

}  // namespace devserver
