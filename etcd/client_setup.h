// What an open path's options make of the client: the stream to each
// member (TCP, or TLS with the path's certificates) and the user requests
// are made as. Made once per database; the engines of its workers share
// it (one TLS context, one token).
#pragma once

#include <string>

#include "etcd/client.h"
#include "etcd/url.h"
#include "proto/result.h"

namespace kv::etcd {

// Loads the certificate and password files the path names; an error names
// the file and what is wrong with it.
Result<ClientOptions, std::string> client_options_for(const EtcdUrl& url);

}  // namespace kv::etcd
