// Which sanitizer a test binary was built with, for tests that cannot run
// under one (a forked child of a threaded process, say).
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_HAS_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(KV_HAS_ADDRESS_SANITIZER) && defined(__SANITIZE_ADDRESS__)
#define KV_HAS_ADDRESS_SANITIZER 1
#endif
#ifndef KV_HAS_ADDRESS_SANITIZER
#define KV_HAS_ADDRESS_SANITIZER 0
#endif
