#!/usr/bin/env bash
# Installs what the build, the tests and the tools need, from the distribution's packages, when
# it is missing. Runs as root (or through sudo when it is there). Packages named as arguments are
# installed too (scripts/fuzz.sh asks for clang this way).
set -euo pipefail

# The build, the tests (camview's: cpp-httplib, Chromium, curl; the network namespaces: iproute2
# and util-linux's unshare), the style check (clang-format) and the Windows cross build.
packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
          libpng-dev libjpeg-dev python3 python3-numpy python3-pytest
          libcpp-httplib-dev chromium iproute2 util-linux curl clang-format
          g++-mingw-w64-x86-64-posix wine64 "$@")
# GenICam cameras through Aravis: the library (aravis-0.8.pc also needs libusb's), the fake GigE
# Vision camera of the tests, and arv-tool-0.8, which the README uses.
packages+=(libaravis-dev libusb-1.0-0-dev aravis-tools aravis-tools-cli)
# Recording: camrec writes BigTIFF through libtiff; the tests read the files with tifffile, the
# benchmark measures the disk with fio.
packages+=(libtiff-dev python3-tifffile fio)
# The Python package installed with pip into a fresh virtual environment (the packaging test):
# venv with its pip, and setuptools to build the package without downloading anything.
packages+=(python3-venv python3-pip python3-setuptools)
# GStreamer: pipelines as cameras (the libraries, the plugins of the tests and example cameras),
# and the camctlsrc element with the plugins of the recording and RTP pipelines (x264enc: ugly,
# avdec_h264: libav) and gst-launch-1.0.
packages+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
           gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools)
# camserve: gst-rtsp-server, bayer2rgb for Bayer blocks (plugins-bad), GLib's TLS (RTSPS), and the
# clients and certificates of its tests (ffmpeg, openssl).
packages+=(libgstrtspserver-1.0-dev gstreamer1.0-plugins-bad glib-networking ffmpeg openssl)
if [[ "${CAMCTL_SKIP_WINDOWS:-0}" == 1 ]]; then
  packages=("${packages[@]/g++-mingw-w64-x86-64-posix}")
  packages=("${packages[@]/wine64}")
fi

missing=()
for p in "${packages[@]}"; do
  [[ -z "$p" ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
