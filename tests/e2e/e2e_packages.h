// Package files for the end-to-end tests: one container per file, one
// target with one element of recognisable bytes, written where the program
// looks for them.
#pragma once

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dfulib/dfu_file.h"

struct Package {
    const char* name;
    std::uint8_t alternate;
    std::uint32_t address;
    std::vector<std::uint8_t> data;
};

// Bytes that do not repeat with a period of 256, so data written one block
// off never reads back equal.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) + seed);
    return bytes;
}

inline void WritePackage(const QTemporaryDir& dir, const Package& p) {
    dfulib::DfuFile file;
    dfulib::DfuTarget target;
    target.alternate = p.alternate;
    target.named = true;
    target.name = "demo";
    dfulib::ImageElement element;
    element.address = p.address;
    element.data = p.data;
    target.elements.push_back(element);
    file.targets.push_back(target);
    const std::vector<std::uint8_t> bytes = dfulib::BuildDfuFile(file);
    QFile out(dir.filePath(QString::fromUtf8(p.name)));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}
