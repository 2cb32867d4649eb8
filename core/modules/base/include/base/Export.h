#pragma once

/// Marks what a shared library offers; every other symbol is hidden.
#define VENDRILL_EXPORT __attribute__((visibility("default")))
