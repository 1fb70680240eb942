import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import "./index.css";

// The store, and with it the engine API client, is built as the bundle loads.
import "./store/appStore";

const root = document.getElementById("root");
if (root) createRoot(root).render(<StrictMode />);
