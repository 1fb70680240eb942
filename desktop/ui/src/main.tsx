import "./shell/sendFirstProbe";
import "./index.css";

import { routeTree } from "./routes";
import { startApplication } from "./shell/start";

startApplication(routeTree);
