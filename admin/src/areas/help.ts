// The built-in manuals.
export { Help } from '../screens/help/Help';
