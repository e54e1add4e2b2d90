import "./theme.css";
import { startPage } from "./frame/start";

startPage(document);
