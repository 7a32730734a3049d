/* SPDX-License-Identifier: MIT */
// Each format's decoder and encoder, behind make_decoder() and
// make_encoder(). Internal to the library; never installed.
#ifndef ZEMBRA_CODEC_PRIVATE_H
#define ZEMBRA_CODEC_PRIVATE_H

#include "zembra_codec.h"

#include <climits>
#include <memory>
#include <string>

namespace ze_tar {

std::unique_ptr<Decoder> make_gzip_decoder();
std::unique_ptr<Decoder> make_bzip2_decoder();
std::unique_ptr<Decoder> make_xz_decoder(const DecoderOptions &options);
std::unique_ptr<Decoder> make_zstd_decoder(const DecoderOptions &options);

std::unique_ptr<Encoder> make_gzip_encoder(const EncoderOptions &options, std::string *message);
std::unique_ptr<Encoder> make_bzip2_encoder(const EncoderOptions &options, std::string *message);
std::unique_ptr<Encoder> make_xz_encoder(const EncoderOptions &options, std::string *message);
std::unique_ptr<Encoder> make_zstd_encoder(const EncoderOptions &options, std::string *message);

// Whether libzstd compresses at `level`; why not in `*message`.
bool check_zstd_level(int level, std::string *message);

// What a library taking 32-bit counts may be given of a buffer at once.
inline unsigned available32(std::size_t size, std::size_t pos) {
  const std::size_t left = size - pos;
  return left > UINT_MAX / 2 ? UINT_MAX / 2 : static_cast<unsigned>(left);
}

} // namespace ze_tar

#endif
