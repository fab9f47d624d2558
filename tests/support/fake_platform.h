// A platform that tests drive: boxes and questions are answered at once and
// recorded, the clocks are plain fields, debug output is collected piece by
// piece, and an exit throws ProcessExit so a test can see the code.
#pragma once

#include <QFileInfo>

#include <functional>
#include <string>
#include <vector>

#include "app/platform.h"

struct ProcessExit {
    int code;
};

class FakePlatform : public Platform {
public:
    int MessageBox(const std::string& text) override {
        boxes.push_back(text);
        if (onBox) onBox(text);
        return boxResult;
    }
    bool AskYesNo(const std::string& text, const std::string& yes, const std::string& no) override {
        questions.push_back({text, yes, no});
        questionOpen = true;
        closedOpenQuestion = false;
        if (onQuestion) onQuestion(text);
        questionOpen = false;
        return answerYes && !closedOpenQuestion;
    }
    void CloseQuestion() override {
        if (!questionOpen || closedOpenQuestion) return;
        closedOpenQuestion = true;
        ++questionsClosed;
    }
    std::uint32_t TickCount() override { return tick; }
    std::int64_t TimeSeconds() override { return now; }
    void DebugOutput(const std::string& piece) override { debugPieces.push_back(piece); }
    std::string ModuleFileName() override { return exePath; }
    bool FileExists(const std::string& path) override { return QFileInfo(QString::fromStdString(path)).isFile(); }
    void PostQuitMessage(int exitCode) override { quits.push_back(exitCode); }
    [[noreturn]] void ExitProcess(int exitCode) override { throw ProcessExit{exitCode}; }

    std::string debugText() const {
        std::string all;
        for (const auto& p : debugPieces) all += p;
        return all;
    }

    std::vector<std::string> boxes;
    std::function<void(const std::string&)> onBox;  // runs inside the "nested loop"
    int boxResult = kIdOk;
    struct Question {
        std::string text, yes, no;
    };
    std::vector<Question> questions;
    std::function<void(const std::string&)> onQuestion;  // runs inside the "nested loop"
    bool answerYes = false;
    // CloseQuestion while onQuestion runs makes the question answer no.
    bool questionOpen = false;
    bool closedOpenQuestion = false;
    int questionsClosed = 0;
    std::uint32_t tick = 0;
    std::int64_t now = 0;
    std::vector<std::string> debugPieces;
    std::string exePath = "/nonexistent/kvx_downloader";
    std::vector<int> quits;
};
