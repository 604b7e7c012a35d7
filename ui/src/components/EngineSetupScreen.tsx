// EngineSetupScreen: the first-run setup of the local engine and its two models, with progress.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApi } from "../api/context";
import { errorText } from "../api/bridge";
import type { EngineSetupProgress, ModelPullProgress } from "../api/types";
import { formatBytes } from "../format";
import { CheckIcon, CloseIcon, Mark } from "./icons";

export const setupStageLabels: Record<string, string> = {
  downloading: "Downloading engine",
  verifying: "Verifying download",
  extracting: "Installing",
  starting: "Starting up",
};

type StepStatus = "pending" | "active" | "done" | "error";

const COMPLETE_DELAY_MS = 400;

export function StepIcon({ status }: { status: StepStatus }) {
  if (status === "done") {
    return (
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-verify text-white" data-status="done">
        <CheckIcon className="h-3.5 w-3.5" />
      </span>
    );
  }
  if (status === "error") {
    return (
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-red-600 text-white" data-status="error">
        <CloseIcon className="h-3.5 w-3.5" />
      </span>
    );
  }
  if (status === "active") {
    return (
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-navy" data-status="active">
        <span className="h-2 w-2 animate-pulse rounded-full bg-gold" />
      </span>
    );
  }
  return <span className="h-6 w-6 shrink-0 rounded-full border-2 border-navy/20" data-status="pending" />;
}

export function ProgressBar({ fraction }: { fraction: number }) {
  const width = Math.max(0, Math.min(1, fraction)) * 100;
  return (
    <div className="h-1.5 w-full overflow-hidden rounded-full bg-navy/10" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(width)}>
      <div className="h-full rounded-full bg-gold transition-[width] duration-200" style={{ width: `${width}%` }} />
    </div>
  );
}

export function EngineSetupScreen({ onComplete, onSkip }: { onComplete: () => void; onSkip: () => void }) {
  const api = useApi();
  const [engineStep, setEngineStep] = useState<StepStatus>("active");
  const [engine, setEngine] = useState<EngineSetupProgress>({ stage: "downloading", downloaded: 0, total: 0 });
  const [modelsStep, setModelsStep] = useState<StepStatus>("pending");
  const [models, setModels] = useState<ModelPullProgress[]>([]);
  const [error, setError] = useState<string | null>(null);
  const started = useRef(false);
  const completeRef = useRef(onComplete);
  completeRef.current = onComplete;

  const run = useCallback(async () => {
    setError(null);
    setEngineStep("active");
    setModelsStep("pending");
    setModels([]);

    let unlisten = api.onEngineProgress((payload) => setEngine(payload));
    try {
      await api.runEngineSetup();
    } catch (failure) {
      unlisten();
      setEngineStep("error");
      setError(errorText(failure));
      return;
    }
    unlisten();
    setEngineStep("done");
    setModelsStep("active");

    unlisten = api.onModelPullProgress((payload) =>
      setModels((list) => {
        const at = list.findIndex((entry) => entry.model === payload.model);
        if (at < 0) return [...list, payload];
        const next = [...list];
        next[at] = payload;
        return next;
      }),
    );
    try {
      await api.pullRequiredModels();
    } catch (failure) {
      unlisten();
      setModelsStep("error");
      setError(errorText(failure));
      return;
    }
    unlisten();
    setModelsStep("done");
    setTimeout(() => completeRef.current(), COMPLETE_DELAY_MS);
  }, [api]);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void run();
  }, [run]);

  const engineLabel = engineStep === "done" ? "Local AI engine ready" : (setupStageLabels[engine.stage] ?? "");
  const downloading = engine.stage === "downloading";
  const engineFraction = downloading ? (engine.total > 0 ? engine.downloaded / engine.total : 0) : 1;

  return (
    <div className="flex h-full items-center justify-center overflow-y-auto bg-paper px-6 py-10">
      <div className="w-full max-w-md">
        <div className="flex flex-col items-center text-center">
          <div className="flex h-16 w-16 items-center justify-center rounded-2xl bg-navy ring-2 ring-gold">
            <Mark className="h-11 w-11" />
          </div>
          <h1 className="mt-5 font-display text-3xl font-semibold">Setting up your private AI</h1>
          <p className="mt-2 text-[13px] leading-relaxed text-navy/60">
            One-time setup, entirely on this device. Nothing here touches the network except downloading these two files from their official sources.
          </p>
        </div>

        <div className="mt-7 space-y-5 rounded-2xl border border-navy/10 bg-white p-5 shadow-sm">
          <div>
            <div className="flex items-center gap-3">
              <StepIcon status={engineStep} />
              <span className="flex-1 text-[13px] font-bold">{engineLabel}</span>
              {downloading && engine.total > 0 && (
                <span className="text-[11px] tabular-nums text-navy/50">
                  {formatBytes(engine.downloaded)} / {formatBytes(engine.total)}
                </span>
              )}
            </div>
            {engineStep === "active" && (
              <div className="mt-2.5 pl-9">
                <ProgressBar fraction={engineFraction} />
              </div>
            )}
          </div>

          <div>
            <div className="flex items-center gap-3">
              <StepIcon status={modelsStep} />
              <span className="flex-1 text-[13px] font-bold">{modelsStep === "done" ? "Models ready" : "Downloading language models"}</span>
            </div>
            {modelsStep === "active" && (
              <div className="mt-2.5 space-y-3 pl-9">
                {models.length === 0 ? (
                  <p className="text-[12px] text-navy/50">Starting download…</p>
                ) : (
                  models.map((entry) => (
                    <div key={entry.model}>
                      <div className="mb-1 flex items-center justify-between text-[12px]">
                        <span className="font-mono text-navy/75">{entry.model}</span>
                        {entry.total > 0 && (
                          <span className="text-[11px] tabular-nums text-navy/50">
                            {formatBytes(entry.completed)} / {formatBytes(entry.total)}
                          </span>
                        )}
                      </div>
                      <ProgressBar fraction={entry.total > 0 ? entry.completed / entry.total : 0} />
                    </div>
                  ))
                )}
              </div>
            )}
          </div>

          {error !== null && (
            <div role="alert" className="rounded-xl border border-red-200 bg-red-50 p-3.5">
              <p className="text-[13px] font-bold text-red-800">Setup failed</p>
              <p className="mt-1 text-[12px] break-words text-red-700">{error}</p>
              <button
                type="button"
                onClick={() => void run()}
                className="mt-2.5 rounded-lg bg-red-600 px-3 py-1.5 text-[12px] font-bold text-white transition-colors hover:bg-red-700"
              >
                Retry
              </button>
            </div>
          )}
        </div>

        <div className="mt-5 text-center">
          <button type="button" onClick={onSkip} className="text-[12px] text-navy/55 underline-offset-2 transition-colors hover:text-navy hover:underline">
            Skip — I'll use Cloud assist instead
          </button>
        </div>
      </div>
    </div>
  );
}
