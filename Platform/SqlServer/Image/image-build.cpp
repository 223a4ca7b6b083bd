// Builds a SQL Server database image from a script (see ImageBuilder.h):
//   image-build SCRIPT OUTDIR [--no-manifest] [--live]
// SCRIPT "-" reads standard input. --live makes the image live (LiveImage.h):
// its script is kept beside the files, so a stand-in server that loads its
// description logs the changes made through it. Prints the files written;
// on a script error prints "image-build: line N: ..." and exits with 1.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "ImageBuilder.h"
#include "LiveImage.h"

int main(int argc, char** argv) {
    std::string scriptPath, outDir;
    SqlStandin::Image::BuildOptions options;
    bool live = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-manifest") == 0) options.writeManifest = false;
        else if (std::strcmp(argv[i], "--live") == 0) live = true;
        else if (scriptPath.empty()) scriptPath = argv[i];
        else if (outDir.empty()) outDir = argv[i];
        else scriptPath.clear(), outDir.clear(), i = argc;
    }
    if (scriptPath.empty() || outDir.empty()) {
        std::fprintf(stderr, "usage: image-build SCRIPT OUTDIR [--no-manifest] [--live]\n");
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
    if (!(live ? SqlStandin::Image::BuildLiveImage(script, options, manifest, err)
               : SqlStandin::Image::BuildImage(script, options, manifest, err))) {
        std::fprintf(stderr, "image-build: %s\n", err.c_str());
        return 1;
    }
    std::printf("data %s\nlog %s\n", manifest.dataPath.c_str(), manifest.logPath.c_str());
    for (const auto& b : manifest.backups) std::printf("backup %s\n", b.path.c_str());
    if (manifest.descriptionWritten) std::printf("description %s\n", manifest.descriptionPath.c_str());
    if (!manifest.manifestPath.empty()) std::printf("manifest %s\n", manifest.manifestPath.c_str());
    if (live)
        std::printf("script %s\n",
                    SqlStandin::Image::LiveScriptPath(options.outputDir, manifest.database).c_str());
    std::printf("records %zu blocks %zu vlfs %zu\n", manifest.records.size(), manifest.blocks.size(),
                manifest.vlfs.size());
    return 0;
}
