// SettingsDialog: logo, local model server, cloud assist and the privacy notes.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useApi } from "../api/context";
import { errorText } from "../api/bridge";
import type { SaveSettingsInput, SettingsView, TestResult } from "../api/types";
import { CheckIcon, CloseIcon } from "./icons";
import { CloseButton, Modal } from "./Modal";
import { Switch } from "./Switch";

type ProviderId = "anthropic" | "openai" | "google";

export const cloudProviders: ReadonlyArray<{
  id: ProviderId;
  name: string;
  keyPlaceholder: string;
  models: ReadonlyArray<{ value: string; label: string }>;
}> = [
  {
    id: "anthropic",
    name: "Claude",
    keyPlaceholder: "sk-ant-…",
    models: [
      { value: "claude-opus-4-8", label: "Claude Opus 4.8 — most capable" },
      { value: "claude-sonnet-5", label: "Claude Sonnet 5 — balanced" },
      { value: "claude-haiku-4-5", label: "Claude Haiku 4.5 — fastest, lowest cost" },
    ],
  },
  {
    id: "openai",
    name: "OpenAI",
    keyPlaceholder: "sk-…",
    models: [
      { value: "gpt-5", label: "GPT-5 — most capable" },
      { value: "gpt-5-mini", label: "GPT-5 mini — faster, lower cost" },
    ],
  },
  {
    id: "google",
    name: "Google",
    keyPlaceholder: "AIza…",
    models: [
      { value: "gemini-2.5-pro", label: "Gemini 2.5 Pro — most capable" },
      { value: "gemini-2.5-flash", label: "Gemini 2.5 Flash — faster, lower cost" },
    ],
  },
];

export interface KeyInput {
  text: string;
  remove: boolean;
}

type KeyInputs = Record<ProviderId, KeyInput>;

const emptyKeys = (): KeyInputs => ({
  anthropic: { text: "", remove: false },
  openai: { text: "", remove: false },
  google: { text: "", remove: false },
});

// The saved-key flag, hint and model field of a provider, by the form's cloudProvider.
function providerFields(cloudProvider: string) {
  if (cloudProvider === "anthropic") return { has: "hasClaudeKey", hint: "claudeKeyHint", model: "claudeModel" } as const;
  if (cloudProvider === "openai") return { has: "hasOpenaiKey", hint: "openaiKeyHint", model: "openaiModel" } as const;
  return { has: "hasGoogleKey", hint: "googleKeyHint", model: "googleModel" } as const;
}

/** What save_settings receives: fields as typed; a key "" when marked for removal, trimmed when typed, else left out. */
export function buildSaveInput(form: SettingsView, keys: KeyInputs): SaveSettingsInput {
  const input: SaveSettingsInput = {
    ollamaUrl: form.ollamaUrl,
    genModel: form.genModel,
    embedModel: form.embedModel,
    cloudEnabled: form.cloudEnabled,
    cloudProvider: form.cloudProvider,
    claudeModel: form.claudeModel,
    openaiModel: form.openaiModel,
    googleModel: form.googleModel,
  };
  const pending = (key: KeyInput): string | undefined => (key.remove ? "" : key.text.trim() !== "" ? key.text.trim() : undefined);
  const claude = pending(keys.anthropic);
  const openai = pending(keys.openai);
  const google = pending(keys.google);
  if (claude !== undefined) input.claudeApiKey = claude;
  if (openai !== undefined) input.openaiApiKey = openai;
  if (google !== undefined) input.googleApiKey = google;
  return input;
}

function formatResetTime(value: string | null): string | null {
  if (!value) return null;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleString(undefined, { month: "long", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit" });
}

interface TestState {
  running: boolean;
  result: TestResult | null;
}

const idleTest: TestState = { running: false, result: null };

const fieldClass =
  "w-full rounded-lg border border-navy/15 bg-white px-3 py-2 text-[13px] text-navy placeholder:text-navy/35 transition-colors focus:border-gold/30 focus:ring-2 focus:ring-gold/30 focus:outline-none";
const secondaryButton =
  "rounded-lg border border-navy/15 bg-white px-3 py-1.5 text-[12px] font-bold text-navy transition-colors hover:border-navy/30 hover:bg-paper-2 focus:outline-none focus-visible:ring-2 focus-visible:ring-gold/30 disabled:cursor-not-allowed disabled:opacity-45";

/**
 * Nothing of the dialog is shown until the settings of this opening have arrived. When they
 * cannot be loaded, `onLoadFailed` receives the error text and the dialog closes (it was never
 * shown, and opening it again tries again).
 */
export function SettingsDialog({
  open,
  onClose,
  onSaved,
  onLoadFailed,
}: {
  open: boolean;
  onClose: () => void;
  onSaved: (view: SettingsView) => void;
  onLoadFailed?: (text: string) => void;
}) {
  const api = useApi();
  const [form, setForm] = useState<SettingsView | null>(null);
  const [keys, setKeys] = useState<KeyInputs>(emptyKeys);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [localTest, setLocalTest] = useState<TestState>(idleTest);
  const [cloudTest, setCloudTest] = useState<TestState>(idleTest);
  const [logoBusy, setLogoBusy] = useState(false);
  const [logoError, setLogoError] = useState<string | null>(null);
  // Read when a load fails: new handlers must not start another load.
  const handlers = useRef({ onClose, onLoadFailed });
  handlers.current = { onClose, onLoadFailed };

  useEffect(() => {
    if (!open) return;
    let live = true;
    setKeys(emptyKeys());
    setSaveError(null);
    setLocalTest(idleTest);
    setCloudTest(idleTest);
    api.getSettings().then(
      (view) => live && setForm(view),
      (error) => {
        if (!live) return;
        handlers.current.onLoadFailed?.(errorText(error));
        handlers.current.onClose();
      },
    );
    return () => {
      live = false;
      // Closed: the next opening starts without a form, so it never shows this one's, even
      // for the render before its own settings are asked for.
      setForm(null);
    };
  }, [open, api]);

  const update = (patch: Partial<SettingsView>) => setForm((current) => (current ? { ...current, ...patch } : current));

  const save = async () => {
    if (!form) return;
    setSaving(true);
    setSaveError(null);
    try {
      const view = await api.saveSettings(buildSaveInput(form, keys));
      onSaved(view);
      onClose();
    } catch (error) {
      setSaveError(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const logoAction = async (action: () => Promise<SettingsView | null>) => {
    setLogoError(null);
    setLogoBusy(true);
    try {
      const view = await action();
      if (view) {
        setForm(view);
        onSaved(view);
      }
    } catch (error) {
      setLogoError(errorText(error));
    } finally {
      setLogoBusy(false);
    }
  };

  const runTest = async (setState: (s: TestState) => void, test: () => Promise<TestResult>) => {
    setState({ running: true, result: null });
    try {
      setState({ running: false, result: await test() });
    } catch (error) {
      setState({ running: false, result: { ok: false, detail: errorText(error) } });
    }
  };

  return (
    <Modal open={open && form !== null} onClose={onClose} label="Settings" panelClassName="max-h-[90vh] max-w-xl">
      <div className="flex items-center justify-between border-b border-navy/10 px-6 py-4">
        <h2 className="font-display text-2xl font-semibold">Settings</h2>
        <CloseButton label="Close settings" onClick={onClose} />
      </div>
      {form && (
        <>
          <div className="min-h-0 flex-1 divide-y divide-navy/10 overflow-y-auto px-6">
            <Section title="Branding" line="Optional firm logo shown on exported PDF letterheads.">
              <BrandingBox form={form} busy={logoBusy} onPick={() => void logoAction(() => api.pickLogo())} onReset={() => void logoAction(() => api.resetLogo())} />
              {logoError && <p className="mt-2 text-[12px] text-red-700">{logoError}</p>}
            </Section>

            <Section title="Local AI" line="On-device engine.">
              <Field label="Ollama server URL">
                {(id) => <input id={id} className={fieldClass} value={form.ollamaUrl} placeholder="http://127.0.0.1:11434" onChange={(e) => update({ ollamaUrl: e.target.value })} />}
              </Field>
              <div className="mt-3 grid grid-cols-2 gap-3">
                <Field label="Answer model">
                  {(id) => <input id={id} className={fieldClass} value={form.genModel} placeholder="qwen3:8b" onChange={(e) => update({ genModel: e.target.value })} />}
                </Field>
                <Field label="Embedding model">
                  {(id) => <input id={id} className={fieldClass} value={form.embedModel} placeholder="nomic-embed-text" onChange={(e) => update({ embedModel: e.target.value })} />}
                </Field>
              </div>
              <div className="mt-3 flex items-center gap-3">
                <button type="button" className={secondaryButton} disabled={localTest.running} onClick={() => void runTest(setLocalTest, () => api.testOllama())}>
                  Test connection
                </button>
                <TestResultLine state={localTest} />
              </div>
            </Section>

            <CloudSection
              form={form}
              keys={keys}
              update={update}
              setKeys={setKeys}
              cloudTest={cloudTest}
              onChooseProvider={() => setCloudTest(idleTest)}
              onTest={(provider, key) => void runTest(setCloudTest, () => api.testCloud(provider, key))}
            />

            <Section title="Privacy">
              <ul className="space-y-1.5">
                {[
                  "Documents, index, and conversations are stored only on this device.",
                  "Zero telemetry — Quorvane sends no analytics or usage data anywhere.",
                  "In local mode the only network traffic is to your own Ollama server.",
                  "Cloud assist requires this setting AND the per-conversation toggle.",
                ].map((line) => (
                  <li key={line} className="flex items-start gap-2 text-[12.5px] text-navy/75">
                    <CheckIcon className="mt-0.5 h-3.5 w-3.5 shrink-0 text-verify" />
                    {line}
                  </li>
                ))}
              </ul>
            </Section>
          </div>

          <div className="flex items-center gap-3 border-t border-navy/10 bg-paper-2 px-6 py-3">
            {saveError ? (
              <p className="min-w-0 flex-1 truncate text-[12px] text-red-700" title={saveError}>
                {saveError}
              </p>
            ) : (
              <p className="min-w-0 flex-1 truncate text-[11px] text-navy/45">Quorvane 0.1.0 — preview build</p>
            )}
            <button type="button" className="rounded-lg px-3 py-1.5 text-[13px] text-navy/70 transition-colors hover:bg-navy/5" onClick={onClose}>
              Cancel
            </button>
            <button
              type="button"
              disabled={saving}
              onClick={() => void save()}
              className="rounded-lg bg-navy px-4 py-1.5 text-[13px] font-bold text-paper transition-colors hover:bg-navy-700 disabled:cursor-not-allowed disabled:opacity-50"
            >
              {saving ? "Saving…" : "Save settings"}
            </button>
          </div>
        </>
      )}
    </Modal>
  );
}

function Section({ title, line, children }: { title: string; line?: string; children: ReactNode }) {
  return (
    <section className="py-5">
      <h3 className="font-display text-lg font-semibold">{title}</h3>
      {line && <p className="mb-3 text-[12px] text-navy/55">{line}</p>}
      {!line && <div className="mb-3" />}
      {children}
    </section>
  );
}

function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className="mb-1 block text-[11px] font-bold uppercase tracking-wide text-navy/55">
        {label}
      </label>
      {children(id)}
    </div>
  );
}

function BrandingBox({ form, busy, onPick, onReset }: { form: SettingsView; busy: boolean; onPick: () => void; onReset: () => void }) {
  const resetAt = formatResetTime(form.logoResetAt);
  return (
    <div className="flex items-center gap-3 rounded-xl border border-navy/10 bg-white px-4 py-3">
      {form.hasLogo ? (
        <>
          <p className="min-w-0 flex-1 truncate text-[13px]">
            <span className="font-bold">{form.logoFilename ?? "Logo"}</span> uploaded
          </p>
          <button type="button" className={secondaryButton} disabled={busy} onClick={onPick}>
            Replace
          </button>
          <button type="button" className={secondaryButton} disabled={busy} onClick={onReset}>
            Reset
          </button>
        </>
      ) : (
        <>
          <p className="min-w-0 flex-1 text-[13px] text-navy/60">{resetAt ? `Logo removed on ${resetAt}.` : "No logo set."}</p>
          <button type="button" className={secondaryButton} disabled={busy} onClick={onPick}>
            {busy ? "Uploading…" : "Upload logo"}
          </button>
        </>
      )}
    </div>
  );
}

function CloudSection(props: {
  form: SettingsView;
  keys: KeyInputs;
  update: (patch: Partial<SettingsView>) => void;
  setKeys: (f: (k: KeyInputs) => KeyInputs) => void;
  cloudTest: TestState;
  onChooseProvider: () => void;
  onTest: (provider: string, key: string | null) => void;
}) {
  const { form, keys, update, setKeys } = props;
  const current = cloudProviders.find((p) => p.id === form.cloudProvider) ?? cloudProviders[0];
  const fields = providerFields(form.cloudProvider);
  const saved = form[fields.has];
  const hint = form[fields.hint];
  const model = form[fields.model];
  const keyInput = keys[current.id];
  const blank = keyInput.text.trim() === "";
  const savedFor = (id: ProviderId) => form[providerFields(id).has];
  const setKey = (next: KeyInput) => setKeys((all) => ({ ...all, [current.id]: next }));
  const options = current.models.some((m) => m.value === model) ? current.models : [...current.models, { value: model, label: model }];

  return (
    <section className="py-5">
      <div className="flex items-start gap-3">
        <div className="flex-1">
          <h3 className="font-display text-lg font-semibold">Cloud assist</h3>
          <p className="text-[12px] text-navy/55">Optional. Bring your own API key. Off by default.</p>
        </div>
        <Switch checked={form.cloudEnabled} onChange={(next) => update({ cloudEnabled: next })} label="Enable cloud assist" />
      </div>
      {form.cloudEnabled && (
        <div className="mt-4 space-y-4">
          <p className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2.5 text-[12px] leading-relaxed text-amber-900">
            With Cloud assist ON and the in-chat toggle enabled, retrieved document excerpts and your question are sent to the selected provider to generate the answer. Retrieval and indexing always stay local.
          </p>
          <div>
            <p className="mb-1 text-[11px] font-bold uppercase tracking-wide text-navy/55">Provider</p>
            <div role="radiogroup" aria-label="Cloud provider" className="flex gap-2">
              {cloudProviders.map((provider) => {
                const chosen = provider.id === current.id;
                return (
                  <button
                    key={provider.id}
                    type="button"
                    role="radio"
                    aria-checked={chosen}
                    onClick={() => {
                      update({ cloudProvider: provider.id });
                      props.onChooseProvider();
                    }}
                    className={`flex flex-1 items-center justify-center gap-1.5 rounded-lg border px-3 py-2 text-[13px] transition-colors ${
                      chosen ? "border-gold bg-gold/15 font-bold ring-2 ring-gold/30" : "border-navy/15 bg-white hover:border-navy/30"
                    }`}
                  >
                    {provider.name}
                    {savedFor(provider.id) && <span aria-label="key saved" role="img" className="h-1.5 w-1.5 rounded-full bg-verify" />}
                  </button>
                );
              })}
            </div>
          </div>
          <Field label={`${current.name} API key`}>
            {(id) => (
              <input
                id={id}
                type="password"
                autoComplete="off"
                className={`${fieldClass} ${keyInput.remove ? "border-red-300 bg-red-50/60" : ""}`}
                value={keyInput.text}
                placeholder={saved && !keyInput.remove ? `Saved (${hint}) — enter a new key to replace` : current.keyPlaceholder}
                onChange={(e) => setKey({ text: e.target.value, remove: false })}
              />
            )}
          </Field>
          <div className="-mt-2 flex items-center gap-3 text-[11px]">
            <span className="flex-1 text-navy/50">Stored in your system keychain on this device, never synced.</span>
            {saved && !keyInput.remove && (
              <button type="button" className="font-bold text-red-700 hover:underline" onClick={() => setKey({ text: "", remove: true })}>
                Remove key
              </button>
            )}
            {keyInput.remove && <span className="font-bold text-red-700">Key will be removed on save</span>}
          </div>
          <Field label="Model">
            {(id) => (
              <select id={id} className={fieldClass} value={model} onChange={(e) => update({ [fields.model]: e.target.value })}>
                {options.map((option) => (
                  <option key={option.value} value={option.value}>
                    {option.label}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <div className="flex items-center gap-3">
            <button
              type="button"
              className={secondaryButton}
              disabled={props.cloudTest.running || (blank && !saved)}
              onClick={() => props.onTest(form.cloudProvider, blank ? null : keyInput.text.trim())}
            >
              Test API key
            </button>
            <TestResultLine state={props.cloudTest} />
          </div>
        </div>
      )}
    </section>
  );
}

function TestResultLine({ state }: { state: TestState }) {
  if (state.running) return <span className="text-[12px] text-navy/55">Testing…</span>;
  if (!state.result) return null;
  return state.result.ok ? (
    <span className="flex min-w-0 items-center gap-1 text-[12px] text-verify">
      <CheckIcon className="h-3.5 w-3.5 shrink-0" />
      {state.result.detail}
    </span>
  ) : (
    <span className="flex min-w-0 items-center gap-1 text-[12px] text-red-700">
      <CloseIcon className="h-3.5 w-3.5 shrink-0" />
      {state.result.detail}
    </span>
  );
}
