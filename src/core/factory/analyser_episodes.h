#pragma once
// The analyser's repeating failures, each logged once per episode: a scan cycle runs twice a
// second, so a lost analyser or a laser too faint to fit would otherwise fill the log. Kept as
// a child of the factory worker, so it lives and moves with it; worker thread only.
#include <QObject>

#include "core/laser/failure_episode.h"

class AnalyserEpisodes : public QObject {
public:
    explicit AnalyserEpisodes(QObject* worker) : QObject(worker) {}
    // The worker's own; created with the worker.
    static AnalyserEpisodes& of(QObject* worker) {
        // No meta-object of its own, so findChild cannot tell it apart: the type decides.
        for (QObject* child : worker->children()) {
            if (auto* episodes = dynamic_cast<AnalyserEpisodes*>(child)) return *episodes;
        }
        return *new AnalyserEpisodes(worker);  // only if someone deleted the children
    }

    FailureEpisode read;  // scans that cannot be read
    FailureEpisode fit;   // automatic fits that fail
};
