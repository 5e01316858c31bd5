/*
 * Builds compressed bodies that decode to a prefix followed by many MiB of one byte, without
 * compressing all of it where the format allows. The gzip and deflate bodies share one raw deflate
 * stream, made by repeating a single compressed MiB, and differ in header and trailer; their
 * checksums are combined arithmetically instead of being computed over the whole text. The zstd
 * frame is written by hand from run-length blocks. Brotli alone passes the full input through an
 * encoder, one MiB at a time.
 */
#include "support/encoded_bodies.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quillfern::testing {
namespace {

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// Writes the low `bytes` bytes of `value`, lowest first, and drops the rest: 0x0102 in 4 bytes
// becomes 02 01 00 00.
void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Deflates `input` into `out`, ending with `flush`.
void deflateInto(z_stream& z, std::string_view input, int flush, std::string& out) {
    // The cast only satisfies zlib's pointer type; deflate reads the input and does not write to
    // it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    int result = Z_OK;
    do {
        char buffer[16384];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = deflate(&z, flush);
        // Z_BUF_ERROR is let through on purpose: when the output exactly filled the buffer, the
        // next round may find nothing left to write, which is no failure.
        if (result == Z_STREAM_ERROR) {
            throw std::runtime_error("deflate failed");
        }
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in != 0);
    if (flush == Z_FINISH && result != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
}

// Raw deflate data of the bomb. Each part is deflated with no history and
// ended by a full flush, so that it starts and ends on a byte boundary and
// refers to nothing before it: the 1 MiB part of `fill` is made once and
// repeated, then the final empty block closes the data.
std::string deflateData(std::string_view prefix, char fill, std::size_t mebibytes) {
    z_stream z{};
    // Negative window bits select raw deflate without header or trailer, so that each caller can
    // add its own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string head;
    std::string block;
    std::string tail;
    try {
        deflateInto(z, prefix, Z_FULL_FLUSH, head);
        // The full flush after the prefix cleared the history, so this block decodes the same at
        // any position, which is what makes repeating it valid.
        deflateInto(z, std::string(kMebibyte, fill), Z_FULL_FLUSH, block);
        deflateInto(z, {}, Z_FINISH, tail);
    } catch (...) {
        // zlib's state is a plain C allocation, so it has to be released by hand before the
        // exception goes on.
        deflateEnd(&z);
        throw;
    }
    deflateEnd(&z);
    std::string out = head;
    out.reserve(head.size() + block.size() * mebibytes + tail.size());
    for (std::size_t i = 0; i < mebibytes; ++i) {
        out += block;
    }
    out += tail;
    return out;
}

const Bytef* bytes(std::string_view text) {
    return reinterpret_cast<const Bytef*>(text.data());
}

}  // namespace

std::string gzipBomb(std::string_view prefix, char fill, std::size_t mebibytes) {
    const std::string part(kMebibyte, fill);
    const uLong partCrc = crc32(0, bytes(part), static_cast<uInt>(part.size()));
    uLong crc = crc32(0, bytes(prefix), static_cast<uInt>(prefix.size()));
    for (std::size_t i = 0; i < mebibytes; ++i) {
        // Yields the checksum of the text so far followed by one more MiB from the two checksums
        // and the second length alone, so the repeated part is hashed once.
        crc = crc32_combine(crc, partCrc, static_cast<z_off_t>(kMebibyte));
    }
    // Magic, deflate, no flags, no time, best compression, Unix.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    out += deflateData(prefix, fill, mebibytes);
    appendLittleEndian(out, crc, 4);
    // The gzip trailer holds the length modulo 2^32, which keeping 4 bytes gives: "{}" and 4096
    // MiB are 4294967298 bytes and are stored as 2.
    appendLittleEndian(out, prefix.size() + static_cast<std::uint64_t>(mebibytes) * kMebibyte, 4);
    return out;
}

std::string deflateBomb(std::string_view prefix, char fill, std::size_t mebibytes) {
    const std::string part(kMebibyte, fill);
    // Adler-32 starts from 1, not from 0 as the CRC does.
    const uLong partAdler = adler32(1, bytes(part), static_cast<uInt>(part.size()));
    uLong adler = adler32(1, bytes(prefix), static_cast<uInt>(prefix.size()));
    for (std::size_t i = 0; i < mebibytes; ++i) {
        adler = adler32_combine(adler, partAdler, static_cast<z_off_t>(kMebibyte));
    }
    // A 32 KiB window, best compression, header check bits.
    std::string out("\x78\xda", 2);
    out += deflateData(prefix, fill, mebibytes);
    // A zlib stream ends with its checksum in big-endian order and, unlike gzip, carries no
    // length.
    appendBigEndian(out, adler, 4);
    return out;
}

std::string zstdBomb(std::string_view prefix, char fill, std::size_t mebibytes) {
    constexpr std::uint64_t kBlock = 128 * 1024;
    constexpr std::uint64_t kRaw = 0;
    constexpr std::uint64_t kRunLength = 1;
    // The prefix goes out as one raw block, and a zstd block may not exceed 128 KiB.
    if (prefix.size() > kBlock) {
        throw std::invalid_argument("zstd bomb: the prefix must fit one block");
    }
    // Magic; a frame header without content size, checksum or dictionary; a
    // 1 MiB window (exponent 10, mantissa 0).
    std::string out("\x28\xb5\x2f\xfd\x00\x50", 6);
    const std::uint64_t total = static_cast<std::uint64_t>(mebibytes) * kMebibyte;
    // Block header: last-block bit, type, size.
    auto header = [&](std::uint64_t type, std::uint64_t size, bool last) {
        // The last-block flag is bit 0, the type bits 1-2 and the size starts at bit 3. A run of
        // 131072 that is not the last gives 0x100002, written as 02 00 10.
        appendLittleEndian(out, (size << 3) | (type << 1) | (last ? 1u : 0u), 3);
    };
    // A frame needs at least one block, so an empty body still gets an empty raw block marked as
    // last.
    if (!prefix.empty() || total == 0) {
        header(kRaw, prefix.size(), total == 0);
        out += prefix;
    }
    for (std::uint64_t done = 0; done < total; done += kBlock) {
        // For a run-length block the size is the decoded length, and a single byte follows. One
        // MiB takes 8 blocks; the one at 917504 reaches the total and is marked as last.
        header(kRunLength, kBlock, done + kBlock >= total);
        out += fill;
    }
    return out;
}

std::string brotliBomb(std::string_view prefix, char fill, std::size_t mebibytes) {
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    if (!encoder || !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, 1) ||
        !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, 20)) {
        throw std::runtime_error("cannot set up the brotli encoder");
    }
    const std::string part(kMebibyte, fill);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    std::string out;
    auto feed = [&](std::string_view input, BrotliEncoderOperation operation) {
        std::size_t availableIn = input.size();
        const auto* nextIn = reinterpret_cast<const std::uint8_t*>(input.data());
        // The body runs at least once, so that the finishing call with empty input reaches the
        // encoder. It repeats until the input is used up, no output is pending and, when
        // finishing, the stream is closed.
        do {
            std::size_t availableOut = buffer.size();
            std::uint8_t* nextOut = buffer.data();
            if (!BrotliEncoderCompressStream(encoder.get(), operation, &availableIn, &nextIn,
                                             &availableOut, &nextOut, nullptr)) {
                throw std::runtime_error("brotli compression failed");
            }
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - availableOut);
        } while (availableIn > 0 || BrotliEncoderHasMoreOutput(encoder.get()) ||
                 (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder.get())));
    };
    // PROCESS lets the encoder hold data back, so `out` may lag behind the input until FINISH
    // drains it.
    feed(prefix, BROTLI_OPERATION_PROCESS);
    for (std::size_t i = 0; i < mebibytes; ++i) {
        feed(part, BROTLI_OPERATION_PROCESS);
    }
    feed({}, BROTLI_OPERATION_FINISH);
    return out;
}

}  // namespace quillfern::testing
