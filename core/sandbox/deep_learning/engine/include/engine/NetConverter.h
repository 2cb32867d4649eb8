#pragma once

// The developer converter: layer dumps of the training framework become a converted-network file.

namespace vendrill {

/// Writes "<folder>/<name>.bin" and the reference inputs "<folder>/netin.bin" from the layer dumps in "<folder>/tmp"
/// ("conv<i>.bin", "dconv<i>.bin" or "fc<i>.bin" for i = 0, 1, ... up to the first missing index). `quantization`:
/// -1 float weights without type and scale, 0 float weights with them, 1 8-bit codes, 2 16-bit codes. Returns false,
/// naming the file in the log, when a dump cannot be read whole or an output cannot be written.
bool mxnet_conv_net(const char* folder, int quantization, const char* name);

} // namespace vendrill
