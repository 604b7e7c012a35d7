import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./fonts.css";
import "./styles.css";
import { createBackendApi } from "./api/backend";
import { ApiContext } from "./api/context";
import { AppRoot } from "./components/AppRoot";

// Bridge or preview store: decided once, when the bundle loads.
const api = createBackendApi();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ApiContext value={api}>
      <AppRoot />
    </ApiContext>
  </StrictMode>,
);
