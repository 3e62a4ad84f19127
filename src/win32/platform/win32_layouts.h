// The layout of every structure the program hands to Windows or reads
// back from it, as the Windows headers of the 32-bit program that ships
// and of the 64-bit build that runs the suites must give it. A header that
// packs or pads a structure otherwise than Windows does stops the build
// here, in either width, rather than a call that fills a structure wrongly
// at run time. The sector layouts the program reads from a card are bytes
// at fixed offsets (card/sector_layout.h), whatever the width.
#pragma once

#include <windows.h>
// windows.h first: the others need its types.
#include <shellapi.h>
#include <winioctl.h>

#include <cstddef>

namespace tessarin::win32_layout {

inline constexpr bool kThirtyTwoBit = sizeof(void*) == 4;
constexpr std::size_t ByWidth(std::size_t thirtyTwo, std::size_t sixtyFour) {
  return kThirtyTwoBit ? thirtyTwo : sixtyFour;
}

// FORMAT started through the shell, its process handle kept.
static_assert(sizeof(SHELLEXECUTEINFOA) == ByWidth(60, 112), "SHELLEXECUTEINFOA");
static_assert(offsetof(SHELLEXECUTEINFOA, fMask) == 4, "SHELLEXECUTEINFOA.fMask");
static_assert(offsetof(SHELLEXECUTEINFOA, hProcess) == ByWidth(56, 104), "SHELLEXECUTEINFOA.hProcess");

// The installer started as a process.
static_assert(sizeof(STARTUPINFOA) == ByWidth(68, 104), "STARTUPINFOA");
static_assert(offsetof(STARTUPINFOA, dwFlags) == ByWidth(44, 60), "STARTUPINFOA.dwFlags");
static_assert(offsetof(STARTUPINFOA, wShowWindow) == ByWidth(48, 64), "STARTUPINFOA.wShowWindow");
static_assert(sizeof(PROCESS_INFORMATION) == ByWidth(16, 24), "PROCESS_INFORMATION");
static_assert(offsetof(PROCESS_INFORMATION, dwProcessId) == ByWidth(8, 16), "PROCESS_INFORMATION.dwProcessId");

// The shell's copy and delete of folder trees: packed to single bytes in
// the 32-bit headers, naturally aligned in the 64-bit ones.
static_assert(sizeof(SHFILEOPSTRUCTA) == ByWidth(30, 56), "SHFILEOPSTRUCTA");
static_assert(offsetof(SHFILEOPSTRUCTA, fFlags) == ByWidth(16, 32), "SHFILEOPSTRUCTA.fFlags");
static_assert(offsetof(SHFILEOPSTRUCTA, fAnyOperationsAborted) == ByWidth(18, 36),
              "SHFILEOPSTRUCTA.fAnyOperationsAborted");
static_assert(offsetof(SHFILEOPSTRUCTA, lpszProgressTitle) == ByWidth(26, 48), "SHFILEOPSTRUCTA.lpszProgressTitle");

// A private folder made with its own access list.
static_assert(sizeof(SECURITY_ATTRIBUTES) == ByWidth(12, 24), "SECURITY_ATTRIBUTES");
static_assert(offsetof(SECURITY_ATTRIBUTES, lpSecurityDescriptor) == ByWidth(4, 8),
              "SECURITY_ATTRIBUTES.lpSecurityDescriptor");

// Listings of folders, the card's root among them (its short names).
static_assert(sizeof(WIN32_FIND_DATAA) == 320, "WIN32_FIND_DATAA");
static_assert(offsetof(WIN32_FIND_DATAA, nFileSizeHigh) == 28, "WIN32_FIND_DATAA.nFileSizeHigh");
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == 44, "WIN32_FIND_DATAA.cFileName");
static_assert(offsetof(WIN32_FIND_DATAA, cAlternateFileName) == 304, "WIN32_FIND_DATAA.cAlternateFileName");

// The answers of the volume and disk queries, the same in both widths.
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32, "VOLUME_DISK_EXTENTS with one extent");
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8, "VOLUME_DISK_EXTENTS.Extents");
static_assert(sizeof(DISK_EXTENT) == 24, "DISK_EXTENT");
static_assert(offsetof(DISK_EXTENT, StartingOffset) == 8, "DISK_EXTENT.StartingOffset");
static_assert(offsetof(DISK_EXTENT, ExtentLength) == 16, "DISK_EXTENT.ExtentLength");
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8, "GET_LENGTH_INFORMATION");
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144, "PARTITION_INFORMATION_EX");
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8, "PARTITION_INFORMATION_EX.StartingOffset");
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionLength) == 16, "PARTITION_INFORMATION_EX.PartitionLength");
static_assert(sizeof(DISK_GEOMETRY) == 24, "DISK_GEOMETRY");
static_assert(offsetof(DISK_GEOMETRY, TracksPerCylinder) == 12, "DISK_GEOMETRY.TracksPerCylinder");
static_assert(offsetof(DISK_GEOMETRY, SectorsPerTrack) == 16, "DISK_GEOMETRY.SectorsPerTrack");
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20, "DISK_GEOMETRY.BytesPerSector");

}  // namespace tessarin::win32_layout
