// The BackendApi the views use, handed down from the entry (tests hand in their own).
import { createContext, useContext } from "react";
import type { BackendApi } from "./backend";

export const ApiContext = createContext<BackendApi | null>(null);

export function useApi(): BackendApi {
  const api = useContext(ApiContext);
  if (api === null) throw new Error("BackendApi missing: render inside <ApiContext value={...}>");
  return api;
}
