// Builds a SQL Server database image from a script (see ImageBuilder.h):
//   image-build SCRIPT OUTDIR [--no-manifest]
// SCRIPT "-" reads standard input. Prints the files written; on a script
// error prints "image-build: line N: ..." and exits with 1.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "ImageBuilder.h"

int main(int argc, char** argv) {
    std::string scriptPath, outDir;
    SqlStandin::Image::BuildOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-manifest") == 0) options.writeManifest = false;
        else if (scriptPath.empty()) scriptPath = argv[i];
        else if (outDir.empty()) outDir = argv[i];
        else scriptPath.clear(), outDir.clear(), i = argc;
    }
    if (scriptPath.empty() || outDir.empty()) {
        std::fprintf(stderr, "usage: image-build SCRIPT OUTDIR [--no-manifest]\n");
        return 2;
    }
    std::string script;
    if (scriptPath == "-") {
        script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(scriptPath, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "image-build: cannot read %s\n", scriptPath.c_str());
            return 1;
        }
        script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    options.outputDir = outDir;
    SqlStandin::Image::ImageManifest manifest;
    std::string err;
    if (!SqlStandin::Image::BuildImage(script, options, manifest, err)) {
        std::fprintf(stderr, "image-build: %s\n", err.c_str());
        return 1;
    }
    std::printf("data %s\nlog %s\n", manifest.dataPath.c_str(), manifest.logPath.c_str());
    for (const auto& b : manifest.backups) std::printf("backup %s\n", b.path.c_str());
    if (manifest.descriptionWritten) std::printf("description %s\n", manifest.descriptionPath.c_str());
    if (!manifest.manifestPath.empty()) std::printf("manifest %s\n", manifest.manifestPath.c_str());
    std::printf("records %zu blocks %zu vlfs %zu\n", manifest.records.size(), manifest.blocks.size(),
                manifest.vlfs.size());
    return 0;
}
