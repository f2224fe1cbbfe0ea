/* SPDX-License-Identifier: MIT */
/* testsys.cpp - the test support that is the same on every system. */
#include "testsys.h"

#include <stdio.h>

/* Poll the condition every ulStepMs until it holds, at most ulMs. */
template <class Condition>
static bool WaitUntil(Condition fCondition, unsigned long ulMs, unsigned long ulStepMs)
{
    unsigned long long ullEnd = TsNowMs() + ulMs;

    while (!fCondition()) {
        if (TsNowMs() >= ullEnd) {
            return false;
        }
        TsSleepMs(ulStepMs);
    }
    return true;
}

std::vector<std::string> TsLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    size_t end;

    while (start < text.size()) {
        end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/* Windows has its own: see testsys.windows.cpp. */
#ifndef _WIN32
bool TsReadFile(const std::string &path, std::string *pContent)
{
    FILE *pFile = fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;

    if (pFile == NULL) {
        return false;
    }
    pContent->clear();
    while ((n = fread(buf, 1, sizeof(buf), pFile)) > 0) {
        pContent->append(buf, n);
    }
    fclose(pFile);
    return true;
}
#endif

bool TsReadReport(const std::string &path, unsigned long ulMs, std::vector<std::string> *pLines)
{
    std::string text;

    if (!WaitUntil([&]() { return TsFileExists(path) && TsReadFile(path, &text); }, ulMs, 5)) {
        return false;
    }
    *pLines = TsLines(text);
    if (!text.empty() && text.back() != '\n') {
        pLines->pop_back();
    }
    return true;
}

bool TsReadReport(const std::string &path, unsigned long ulMs,
                  std::map<std::string, std::string> *pValues)
{
    std::vector<std::string> lines;
    size_t eq;

    pValues->clear();
    if (!TsReadReport(path, ulMs, &lines)) {
        return false;
    }
    for (const std::string &line : lines) {
        eq = line.find('=');
        if (eq != std::string::npos) {
            (*pValues)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return true;
}

std::string TsValue(const std::vector<std::string> &lines, const char *pszKey)
{
    std::string prefix = std::string(pszKey) + "=";

    for (const std::string &line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line.substr(prefix.size());
        }
    }
    return std::string();
}

std::string TsField(const std::string &line, const char *pszKey)
{
    std::string prefix = std::string(pszKey) + "=";
    size_t start = 0;
    size_t end;

    while (start < line.size()) {
        end = line.find(' ', start);
        if (end == std::string::npos) {
            end = line.size();
        }
        if (line.compare(start, prefix.size(), prefix) == 0) {
            return line.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    return std::string();
}

std::vector<std::string> TsLinesStarting(const std::vector<std::string> &lines,
                                         const char *pszPrefix)
{
    std::vector<std::string> result;
    std::string prefix(pszPrefix);

    for (const std::string &line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            result.push_back(line);
        }
    }
    return result;
}

bool TsWriteFile(const std::string &path, const std::string &content)
{
    FILE *pFile = fopen(path.c_str(), "wb");
    bool fOk;

    if (pFile == NULL) {
        return false;
    }
    fOk = fwrite(content.data(), 1, content.size(), pFile) == content.size();
    return fclose(pFile) == 0 && fOk;
}

bool TsWaitForFile(const std::string &path, unsigned long ulMs)
{
    return WaitUntil([&]() { return TsFileExists(path); }, ulMs, 5);
}

/* Windows has its own: it waits on the processes and threads themselves. */
#ifndef _WIN32
bool TsWaitChildren(int nChildren, unsigned long ulMs)
{
    return WaitUntil([&]() { return TsCountChildren() == nChildren; }, ulMs, 10);
}

bool TsWaitDescriptors(int nDescriptors, unsigned long ulMs)
{
    return WaitUntil([&]() { return TsCountDescriptors() == nDescriptors; }, ulMs, 10);
}
#endif
